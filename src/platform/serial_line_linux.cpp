// The line settings on Linux: the program's settings mapped to the
// terminal's flags (termios2) and back, and the modem lines.  The speed is
// set in serial_speed_linux.cpp.
#include <asm/ioctls.h>
#include <errno.h>
#include <linux/termios.h>

#include <cstring>

#include "serial_port_linux.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

int serial_get_line(serial_handle_t h, serial_line_t *line) {
    if (h == kSerialInvalid) return serial_fail(EBADF);
    struct termios2 tio;
    if (!serial_termios_read(h->fd, &tio)) return serial_fail(errno);
    int lines = 0;
    // A failing TIOCMGET is not treated as an error: haveLines stays false, so DTR reads off and
    // RTS reads off unless CRTSCTS is set.
    const bool haveLines = ioctl(h->fd, TIOCMGET, &lines) == 0;

    // Zeroing first makes the settings that have no termios flag here (dsrGatesInput, dropNulls,
    // abortOnError) always read false.
    std::memset(line, 0, sizeof *line);
    // termios2 carries the speed as a plain number in c_ospeed, so any rate, such as 250000, comes
    // back as it is.
    line->baudRate = tio.c_ospeed;
    // CS8, and any other size value, reads as 8 data bits.
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            line->dataBits = 5;
            break;
        case CS6:
            line->dataBits = 6;
            break;
        case CS7:
            line->dataBits = 7;
            break;
        default:
            line->dataBits = 8;
            break;
    }
    // PARODD counts only while PARENB is set; mark and space are never reported.
    line->parity = (tio.c_cflag & PARENB) == 0   ? serial_parity_t::none
                   : (tio.c_cflag & PARODD) != 0 ? serial_parity_t::odd
                                                 : serial_parity_t::even;
    line->stopBits = (tio.c_cflag & CSTOPB) != 0 ? serial_stop_bits_t::two : serial_stop_bits_t::one;
    line->parityCheck = (tio.c_iflag & INPCK) != 0;
    line->markParityErrors = (tio.c_iflag & PARMRK) != 0;
    const bool rtsCts = (tio.c_cflag & CRTSCTS) != 0;
    // XON/XOFF is checked first, so with both IXON and CRTSCTS set the flow reads xon_xoff; either
    // IXON or IXOFF alone is enough.
    line->flow = (tio.c_iflag & (IXON | IXOFF)) != 0 ? serial_flow_t::xon_xoff
                 : rtsCts                            ? serial_flow_t::rts_cts
                                                     : serial_flow_t::none;
    line->dtr = haveLines && (lines & TIOCM_DTR) != 0 ? serial_dtr_t::on : serial_dtr_t::off;
    // While CRTSCTS is set, RTS reads as flow_control whatever level TIOCMGET reports.
    line->rts = rtsCts                                  ? serial_rts_t::flow_control
                : haveLines && (lines & TIOCM_RTS) != 0 ? serial_rts_t::on
                                                        : serial_rts_t::off;
    return 1;
}

// The terminal has no DSR hand-shake, no dropping of zero bytes and no abort
// on errors: those settings are left aside.
int serial_set_line(serial_handle_t h, const serial_line_t *line) {
    if (h == kSerialInvalid) return serial_fail(EBADF);
    if (line->baudRate == 0 || line->baudRate > 0x7FFFFFFFu) return serial_fail(EINVAL);

    struct termios2 tio;
    // The current settings are the starting point, so flags not touched below keep the values the
    // port had.
    if (!serial_termios_read(h->fd, &tio)) return serial_fail(errno);

    // A raw byte pipe: no echo, no line editing, no translation, no signals.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    // Clearing HUPCL keeps the modem lines from dropping on close; CLOCAL ignores modem status and
    // CREAD enables the receiver.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CLOCAL | CREAD;
    switch (line->dataBits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        // Any other count, 8 or not (say 9 or 0), becomes CS8.
        default:
            tio.c_cflag |= CS8;
            break;
    }
    // Mark and space parity need CMSPAR, which not every driver has: they
    // are refused.
    switch (line->parity) {
        case serial_parity_t::none:
            break;
        case serial_parity_t::odd:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case serial_parity_t::even:
            tio.c_cflag |= PARENB;
            break;
        case serial_parity_t::mark:
        case serial_parity_t::space:
            // Nothing has reached the port yet, so a refusal here leaves its settings as they
            // were.
            return serial_fail(EINVAL);
    }
    if (line->stopBits == serial_stop_bits_t::one_and_half) return serial_fail(EINVAL);
    if (line->stopBits == serial_stop_bits_t::two) tio.c_cflag |= CSTOPB;
    if (line->parityCheck) tio.c_iflag |= INPCK;
    if (line->markParityErrors) tio.c_iflag |= PARMRK;
    // dtr_dsr flow sets no flag on Linux.
    if (line->flow == serial_flow_t::xon_xoff) tio.c_iflag |= IXON | IXOFF;
    // rts set to flow_control turns on CRTSCTS even when flow is none, which also holds output
    // back on CTS.
    const bool rtsCts = line->flow == serial_flow_t::rts_cts || line->rts == serial_rts_t::flow_control;
    if (rtsCts) tio.c_cflag |= CRTSCTS;
    // With VMIN and VTIME both zero, a read returns at once with whatever bytes are waiting,
    // possibly none.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    // Every termios change above reaches the port in this one call; if it fails, the modem lines
    // are left untouched.
    if (!serial_termios_apply_speed(h->fd, &tio, line->baudRate)) return serial_fail(errno);

    // Modem lines: devices without them (pseudo-terminals) refuse; that is fine.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    // dtr flow_control has no meaning here and raises DTR like on.
    ioctl(h->fd, line->dtr == serial_dtr_t::off ? TIOCMBIC : TIOCMBIS, &dtr);
    // Under CRTSCTS the driver drives RTS itself, so it is not set by hand; failures of either
    // ioctl are ignored.
    if (!rtsCts) ioctl(h->fd, line->rts == serial_rts_t::off ? TIOCMBIC : TIOCMBIS, &rts);
    return 1;
}
