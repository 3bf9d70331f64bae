// The speed the host has set on the line, read from the pty's master side
// (which reports the slave's settings). Kept apart from pty_link.cpp because
// the kernel's termios2 header cannot be mixed with <termios.h>.
#include "pty_link.h"

#ifdef __linux__
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

uint32_t ptyLineSpeed(int master) {
    // termios2 carries the speed as a number, whatever way it was set.
    struct termios2 t;
    if (ioctl(master, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}
#else
#include <termios.h>

// Elsewhere speed_t is the speed in bits per second.
uint32_t ptyLineSpeed(int master) {
    termios t{};
    if (tcgetattr(master, &t) != 0) return 0;
    return static_cast<uint32_t>(cfgetospeed(&t));
}
#endif
