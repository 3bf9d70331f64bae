/*
 * Puts the system's text for a Windows error code in the caller's buffer, with trailing line ends
 * and spaces removed, or "error N" when nothing is left.
 */
#include "system_text_win32.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

void win32_system_text(unsigned long code, char *out, std::size_t size) {
    if (size == 0) return;
    // Emptied first, so a FormatMessageA call that writes nothing leaves an empty text, which then
    // becomes "error N".
    out[0] = '\0';
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, out,
                   static_cast<DWORD>(size), nullptr);
    // The system's texts end in "\r\n".
    std::size_t len = std::strlen(out);
    while (len > 0 && (out[len - 1] == '\r' || out[len - 1] == '\n' || out[len - 1] == ' ')) out[--len] = '\0';
    if (len == 0) std::snprintf(out, size, "error %lu", code);
}
