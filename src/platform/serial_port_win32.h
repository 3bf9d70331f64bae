// The Windows backend's record of an open port, shared by its files
// (serial_io_win32.cpp, serial_line_win32.cpp, serial_errors_win32.cpp).
#pragma once

#include <windows.h>

#include "serial_port.h"

struct serial_port_t {
    bool open;
    HANDLE handle;
    bool foundValid;  // `found` and `foundTimeouts` hold what the port had at open
    DCB found;
    COMMTIMEOUTS foundTimeouts;
    COMMTIMEOUTS timeouts;  // as this program last set them
};

// Records the thread's last error as the last failure (serial_last_error)
// and returns 0.  Taken right after the failed call: the console output that
// usually follows a failure may change the thread's last error.
int serial_fail();

// "COM" (any case) followed by one or more digits and nothing else.
bool serial_is_com_name(const char *name);
