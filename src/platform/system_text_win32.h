// The system's words for an error code on Windows, for every message of the
// platform layer that gives them.
#pragma once

#include <cstddef>

// The text of the system error `code` in out, without the system's line end;
// "error N" when the system has none.
void win32_system_text(unsigned long code, char *out, std::size_t size);
