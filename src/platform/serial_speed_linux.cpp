// Line speed on Linux: termios2 with BOTHER, so that any speed the driver can
// make is set, not only those of the classic table; and the termios2 calls
// the rest of the backend reads and writes the terminal's settings with.
#include <asm/ioctls.h>
#include <errno.h>

#include "serial_port_linux.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

int serial_termios_read(int fd, struct termios2 *tio) { return ioctl(fd, TCGETS2, tio) == 0 ? 1 : 0; }

int serial_termios_write(int fd, const struct termios2 *tio) { return ioctl(fd, TCSETS2, tio) == 0 ? 1 : 0; }

int serial_termios_apply_speed(int fd, struct termios2 *tio, uint32_t baud) {
    tio->c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio->c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio->c_ispeed = baud;
    tio->c_ospeed = baud;
    if (!serial_termios_write(fd, tio)) return 0;

    // A driver that cannot come within 3 % of the speed has refused it.
    struct termios2 check;
    if (!serial_termios_read(fd, &check)) return 0;
    const double ratio = static_cast<double>(check.c_ospeed) / static_cast<double>(baud);
    if (ratio < 0.97 || ratio > 1.03) {
        errno = EINVAL;
        return 0;
    }
    return 1;
}
