// Wire log: every byte on the line, one line of hex per direction change.
//
//   > 2E 53 2E          bytes from the host to the board
//   < 4F 52 56 41 ...   bytes from the board to the host
//
// A new line starts whenever the direction changes and after 32 bytes in
// one direction; continuation lines repeat the direction mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t WIRE_LOG_BYTES_PER_LINE = 32;

struct wire_log {
  FILE* f;
  char dir;       // 0 before the first byte, '>' or '<'
  size_t in_line; // bytes on the current line
};

// A log that writes nowhere when f is null.
void wire_log_init(wire_log* log, FILE* f);
void wire_log_bytes(wire_log* log, char dir, const uint8_t* data, size_t n);
// Flushes what was logged so far (the last line may still grow).
void wire_log_flush(wire_log* log);
// Ends the current line and flushes; call before closing the file.
void wire_log_end(wire_log* log);
