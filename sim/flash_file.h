// The board's flash kept in a file between runs (boardsim --flash-in and
// --flash-out).
#pragma once

#include <cstddef>
#include <cstdint>

// Reads a flash image; a shorter file leaves the rest erased (0xFF).
bool flashLoad(uint8_t *flash, const char *path, char *err, size_t errLen);
// Writes the whole flash through a temporary file and a rename, so the file
// at path is always complete.
bool flashSave(const uint8_t *flash, const char *path, char *err, size_t errLen);
