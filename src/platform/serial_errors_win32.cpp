// Errors on Windows: the last failure of a serial call, its class and the
// system's text for it.  A port has no owning group to hint at.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "serial_port_win32.h"
#include "system_text_win32.h"

namespace {

// The code of the last failed call.
DWORD lastError = ERROR_SUCCESS;

}  // namespace

int serial_fail() {
    lastError = GetLastError();
    return 0;
}

// The text comes from the system as it gives it, usually ending in "\r\n".
char *serial_last_error_text() {
    LPSTR text = nullptr;
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, lastError,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (n == 0) return nullptr;
    return text;
}

void serial_free_error_text(char *text) {
    if (text != nullptr) LocalFree(text);
}

// ---- errors and the ports present -------------------------------------------

serial_error_t serial_last_error(char *text, std::size_t size) {
    if (size > 0) {
        text[0] = '\0';
        if (lastError != ERROR_SUCCESS) win32_system_text(lastError, text, size);
    }
    switch (lastError) {
        case ERROR_SUCCESS:
            return serial_error_t::none;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return serial_error_t::no_device;
        // A COM port is opened by one program at a time; the next one is
        // refused with "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return serial_error_t::busy;
        // What the communications calls say of a handle that is no port.
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return serial_error_t::not_a_port;
        default:
            return serial_error_t::other;
    }
}

// Windows keeps no owning group on a port.
bool serial_access_hint(const char *, serial_access_t *) { return false; }
