// The Linux backend's record of an open port, shared by its files
// (serial_io_linux.cpp, serial_line_linux.cpp, serial_speed_linux.cpp,
// serial_errors_linux.cpp, serial_ports_linux.cpp).
#pragma once

#include <asm/termbits.h>
#include <signal.h>

#include <cstring>

#include "serial_port.h"

struct serial_port_t {
    volatile sig_atomic_t open;  // in use; read by the clean-up at exit
    int fd;
    serial_timeouts_t timeouts;
    bool isTerminal;
    bool foundValid;  // `found` holds the settings found at open
    struct termios2 found;
    bool lowLatencySet;  // ASYNC_LOW_LATENCY was set by us, to be cleared
    int latencyMs;       // the adapter's latency timer; -1 unknown
};

// The terminal settings of fd, and their application at once
// (serial_speed_linux.cpp).  Zero with errno set on failure.
int serial_termios_read(int fd, struct termios2 *tio);
int serial_termios_write(int fd, const struct termios2 *tio);
// Applies tio with its speed set to baud, any speed; zero with errno set when
// the driver refuses it or cannot come within 3 % of it.
int serial_termios_apply_speed(int fd, struct termios2 *tio, uint32_t baud);

// Records err as the last failure (serial_last_error) and returns 0.
int serial_fail(int err);

// Copies src whole into dst; false (dst untouched) when it does not fit.
inline bool serial_copy_whole(char *dst, std::size_t size, const char *src) {
    const std::size_t n = std::strlen(src);
    if (n >= size) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}
