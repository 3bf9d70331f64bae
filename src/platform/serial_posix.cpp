// Serial ports on Linux: termios2 for any speed, ppoll() for exact
// time-outs, a non-blocking descriptor so that no call can wait unbounded.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
#include <linux/termios.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "interrupt_posix.h"
#include "port_order.h"
#include "serial_port.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

static_assert(sizeof(struct termios2) <= sizeof(serial_state_t::native), "termios2 must fit the native record");

namespace {

// Time-outs and speed per open descriptor.
struct port_slot_t {
    int fd = -1;  // -1: the slot is free
    serial_timeouts_t timeouts = {};
    uint32_t baud = 0;
    bool lowLatencySet = false;  // ASYNC_LOW_LATENCY was set by us, to be cleared
    int latencyMs = -1;          // the adapter's latency timer; -1 unknown
};

constexpr int kSlots = 16;
port_slot_t slots[kSlots];
int lastError = 0;

port_slot_t *slotFor(int fd) {
    for (auto &s : slots) {
        if (s.fd == fd) return &s;
    }
    return nullptr;
}

// ASYNC_LOW_LATENCY asks a USB serial driver to hand received bytes over at
// once (ftdi_sio sets the adapter's latency timer to 1 ms); any user who may
// open the port may change it.  Drivers without it, and pseudo-terminals,
// refuse: the port is used as it is.
void lowerLatency(port_slot_t *slot) {
    struct serial_struct info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(slot->fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) return;
    info.flags |= ASYNC_LOW_LATENCY;
    slot->lowLatencySet = ioctl(slot->fd, TIOCSSERIAL, &info) == 0;
}

// The flag outlives the port's use: it is put back as it was.
void restoreLatency(port_slot_t *slot) {
    if (!slot->lowLatencySet) return;
    slot->lowLatencySet = false;
    struct serial_struct info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(slot->fd, TIOCGSERIAL, &info) != 0) return;
    info.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(slot->fd, TIOCSSERIAL, &info);
}

// TIOCEXCL and the low latency outlive the process while another program
// keeps the device open: every port still open when the process ends gives
// them up.  Only ioctl() and memset(): this also runs in a signal handler.
void releaseAtExit() {
    for (auto &s : slots) {
        if (s.fd < 0) continue;
        restoreLatency(&s);
        ioctl(s.fd, TIOCNXCL);
    }
}

int fail(int err) {
    lastError = err;
    return 0;
}

long long nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Microseconds as ppoll() takes them: waits end at their
// deadline, not up to a millisecond after it.
timespec toTimespec(long long us) {
    if (us < 0) us = 0;
    return timespec{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
}

// Microseconds a one-byte transfer may wait; the time-outs of a fresh port are
// zero, which would mean "no time-out": those still get a bound.
long long totalTimeoutUs(uint32_t multiplier, uint32_t constant) {
    const unsigned long long ms = static_cast<unsigned long long>(multiplier) + constant;
    if (ms == 0) return 1000 * 1000LL;
    return (ms > 60000 ? 60000 : static_cast<long long>(ms)) * 1000;
}

// Waits for the descriptor (none: a pause) until the deadline; 1 ready, 0
// time-out, -1 error.  An interruptible wait also ends, as a time-out, once
// an interrupt from the user is pending: the signals stay blocked from the
// check until ppoll() unblocks them, so one that comes in between is not
// missed.
int waitUntil(int fd, short events, long long deadlineUs, short *revents, bool interruptible) {
    sigset_t interrupts, usual;
    interrupt_signals(&interrupts);
    for (;;) {
        if (interruptible) sigprocmask(SIG_BLOCK, &interrupts, &usual);
        if (interruptible && interrupt_pending()) {
            sigprocmask(SIG_SETMASK, &usual, nullptr);
            return 0;
        }
        pollfd p = {fd, events, 0};
        const timespec left = toTimespec(deadlineUs - nowUs());
        const int r = ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, &left, interruptible ? &usual : nullptr);
        const int err = errno;
        if (interruptible) sigprocmask(SIG_SETMASK, &usual, nullptr);
        if (r > 0) {
            *revents = p.revents;
            return 1;
        }
        if (r == 0) return 0;
        if (err != EINTR) {
            lastError = err;
            return -1;
        }
    }
}

}  // namespace

serial_handle_t serial_open(const char *name) {
    // Time-outs and pauses of a millisecond or so are the link's business:
    // the default 50 us timer slack would stretch every one of them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastError = errno;
        return kSerialInvalid;
    }
    // A terminal is ours while the run lasts, as a COM port is on Windows:
    // the advisory lock that serial programs take on Linux, then TIOCEXCL,
    // which refuses later opens by unprivileged programs.  A second program
    // on the line would take some of the board's answers.  (Other files, such
    // as /dev/null, are no line and are shared as they are.)
    if (isatty(fd)) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            lastError = errno == EWOULDBLOCK ? EBUSY : errno;
            close(fd);
            return kSerialInvalid;
        }
        static bool cleanupRegistered = false;
        if (!cleanupRegistered) {
            cleanupRegistered = std::atexit(releaseAtExit) == 0;
            // A second interrupt ends the process without atexit().
            interrupt_set_last_words(releaseAtExit);
        }
        ioctl(fd, TIOCEXCL);
    }
    port_slot_t *slot = slotFor(-1);
    if (slot == nullptr) {
        ioctl(fd, TIOCNXCL);
        close(fd);
        lastError = EMFILE;
        return kSerialInvalid;
    }
    *slot = port_slot_t{};
    slot->fd = fd;
    if (isatty(fd)) {
        lowerLatency(slot);
        slot->latencyMs = serial_latency_timer_under("/sys", name);
    }
    return fd;
}

int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t) {
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return fail(EBADF);
    if (!isatty(slot->fd)) return fail(ENOTTY);
    *t = slot->timeouts;
    return 1;
}

int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *t) {
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return fail(EBADF);
    if (!isatty(slot->fd)) return fail(ENOTTY);
    slot->timeouts = *t;
    return 1;
}

int serial_get_state(serial_handle_t h, serial_state_t *s) {
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return fail(EBADF);
    struct termios2 tio;
    if (ioctl(slot->fd, TCGETS2, &tio) != 0) return fail(errno);
    int lines = 0;
    const bool haveLines = ioctl(slot->fd, TIOCMGET, &lines) == 0;

    std::memset(s, 0, sizeof *s);
    std::memcpy(s->native, &tio, sizeof tio);
    s->BaudRate = tio.c_ospeed;
    switch (tio.c_cflag & CSIZE) {
        case CS5: s->ByteSize = 5; break;
        case CS6: s->ByteSize = 6; break;
        case CS7: s->ByteSize = 7; break;
        default: s->ByteSize = 8; break;
    }
    s->Parity = (tio.c_cflag & PARENB) ? ((tio.c_cflag & PARODD) ? 1 : 2) : kSerialNoParity;
    s->StopBits = (tio.c_cflag & CSTOPB) ? 2 : kSerialOneStopBit;
    s->fParity = (tio.c_iflag & INPCK) != 0;
    s->fOutxCtsFlow = (tio.c_cflag & CRTSCTS) != 0;
    s->fOutX = (tio.c_iflag & IXON) != 0;
    s->fInX = (tio.c_iflag & IXOFF) != 0;
    s->fErrorChar = (tio.c_iflag & PARMRK) != 0;
    s->fDtrControl = haveLines && (lines & TIOCM_DTR) ? 1 : kSerialDtrDisable;
    s->fRtsControl = s->fOutxCtsFlow ? 2 : (haveLines && (lines & TIOCM_RTS) ? 1 : kSerialRtsDisable);
    return 1;
}

int serial_set_state(serial_handle_t h, const serial_state_t *s) {
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return fail(EBADF);
    if (s->BaudRate == 0 || s->BaudRate > 0x7FFFFFFFu) return fail(EINVAL);

    struct termios2 tio;
    std::memcpy(&tio, s->native, sizeof tio);

    // A raw byte pipe: no echo, no line editing, no translation, no signals.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CLOCAL | CREAD;
    switch (s->ByteSize) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
    }
    if (s->Parity == 1) tio.c_cflag |= PARENB | PARODD;
    if (s->Parity == 2) tio.c_cflag |= PARENB;
    if (s->StopBits == 2) tio.c_cflag |= CSTOPB;
    if (s->fParity) tio.c_iflag |= INPCK;
    if (s->fErrorChar) tio.c_iflag |= PARMRK;
    if (s->fOutX) tio.c_iflag |= IXON;
    if (s->fInX) tio.c_iflag |= IXOFF;
    if (s->fOutxCtsFlow || s->fRtsControl == 2) tio.c_cflag |= CRTSCTS;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    // Any speed, not only the classic table.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = s->BaudRate;
    tio.c_ospeed = s->BaudRate;
    if (ioctl(slot->fd, TCSETS2, &tio) != 0) return fail(errno);

    // A driver that cannot come within 3 % of the speed has refused it.
    struct termios2 check;
    if (ioctl(slot->fd, TCGETS2, &check) != 0) return fail(errno);
    const double ratio = static_cast<double>(check.c_ospeed) / static_cast<double>(s->BaudRate);
    if (ratio < 0.97 || ratio > 1.03) return fail(EINVAL);
    slot->baud = s->BaudRate;

    // Modem lines: devices without them (pseudo-terminals) refuse; that is fine.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    ioctl(slot->fd, s->fDtrControl == kSerialDtrDisable ? TIOCMBIC : TIOCMBIS, &dtr);
    if (s->fRtsControl != 2) ioctl(slot->fd, s->fRtsControl == kSerialRtsDisable ? TIOCMBIC : TIOCMBIS, &rts);
    return 1;
}

int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written) {
    *written = 0;
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return fail(EBADF);
    const long long deadline = nowUs() + totalTimeoutUs(slot->timeouts.WriteTotalTimeoutMultiplier,
                                                        slot->timeouts.WriteTotalTimeoutConstant);
    bool waited = false;
    for (;;) {
        const ssize_t n = write(slot->fd, &c, 1);
        if (n == 1) {
            *written = 1;
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno);
        if (waited) return 1;  // the write time-out expired: nothing sent
        short revents = 0;
        // Not cut short by an interrupt: a command goes out whole.
        const int r = waitUntil(slot->fd, POLLOUT, deadline, &revents, false);
        if (r < 0) return 0;
        if (r == 0) return 1;
        waited = true;
    }
}

int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, uint32_t extra_us) {
    *got = 0;
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return fail(EBADF);
    const long long deadline = nowUs() + extra_us +
                               totalTimeoutUs(slot->timeouts.ReadTotalTimeoutMultiplier,
                                              slot->timeouts.ReadTotalTimeoutConstant);
    short revents = 0;
    for (;;) {
        uint8_t byte;
        const ssize_t n = read(slot->fd, &byte, 1);
        if (n == 1) {
            *c = byte;
            *got = 1;
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno);
        // Nothing there.  After a hang-up a terminal reads as end of file.
        if (revents & (POLLHUP | POLLERR)) return fail(EIO);
        if (deadline <= nowUs()) return 1;
        const int r = waitUntil(slot->fd, POLLIN, deadline, &revents, true);
        if (r < 0) return 0;
        if (r == 0) return 1;
    }
}

int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue) {
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return fail(EBADF);
    int waiting = 0;
    if (ioctl(slot->fd, FIONREAD, &waiting) != 0) return fail(errno);
    *errors = 0;
    *in_queue = waiting > 0 ? static_cast<uint32_t>(waiting) : 0;
    return 1;
}

void serial_close(serial_handle_t h) {
    port_slot_t *slot = slotFor(static_cast<int>(h));
    if (slot == nullptr) return;
    restoreLatency(slot);
    ioctl(slot->fd, TIOCNXCL);
    flock(slot->fd, LOCK_UN);
    close(slot->fd);
    slot->fd = -1;
}

int serial_rx_latency_ms(serial_handle_t h) {
    const port_slot_t *slot = slotFor(static_cast<int>(h));
    return slot != nullptr ? slot->latencyMs : -1;
}

void serial_sleep_us(uint32_t us) {
    short revents = 0;
    waitUntil(-1, 0, nowUs() + us, &revents, true);
}

char *serial_last_error_text() { return strdup(std::strerror(lastError)); }

void serial_free_error_text(char *text) { std::free(text); }

// ---- errors and the ports present -------------------------------------------

namespace {

serial_error_t classify(int err) {
    switch (err) {
        case 0: return serial_error_t::none;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR: return serial_error_t::no_device;
        case EACCES:
        case EPERM: return serial_error_t::permission;
        case EBUSY: return serial_error_t::busy;
        case ENOTTY: return serial_error_t::not_a_port;
        default: return serial_error_t::other;
    }
}

// Copies src whole into dst; false (dst untouched) when it does not fit.
bool copyWhole(char *dst, std::size_t size, const char *src) {
    const std::size_t n = std::strlen(src);
    if (n >= size) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// dir "/" name into out; false when it does not fit.
bool joinPath(char *out, std::size_t size, const char *dir, const char *name) {
    const std::size_t a = std::strlen(dir);
    const std::size_t b = std::strlen(name);
    if (a + 1 + b >= size) return false;
    std::memcpy(out, dir, a);
    out[a] = '/';
    std::memcpy(out + a + 1, name, b + 1);
    return true;
}

// prefix followed by one or more digits and nothing else.
bool numbered(const char *name, const char *prefix) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0 || name[n] == '\0') return false;
    for (const char *p = name + n; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// Every /dev/ttyS* exists whether or not a UART stands behind it.  The serial
// core tells the UART type in sysfs (0: none); without that the driver is
// asked, and a port that cannot be asked counts when sysfs shows a device.
bool realUart(const char *dev_root, const char *sys_root, const char *name) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/class/tty/%s/type", sys_root, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[16] = {};
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0) return std::atoi(text) != 0;
    }
    if (!joinPath(path, sizeof path, dev_root, name)) return false;
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct serial_struct info;
        std::memset(&info, 0, sizeof info);
        const int r = ioctl(fd, TIOCGSERIAL, &info);
        close(fd);
        if (r == 0) return info.type != PORT_UNKNOWN;
    }
    std::snprintf(path, sizeof path, "%s/class/tty/%s/device", sys_root, name);
    return access(path, F_OK) == 0;
}

bool portLess(const serial_port_info_t &a, const serial_port_info_t &b) {
    return serial_port_name_less(a.name, b.name);
}

}  // namespace

serial_error_t serial_last_error(char *text, std::size_t size) {
    if (size > 0) std::snprintf(text, size, "%s", lastError != 0 ? std::strerror(lastError) : "");
    return classify(lastError);
}

namespace {

bool nameOfGroup(gid_t gid, char *out, std::size_t size) {
    const struct group *g = getgrgid(gid);
    if (g != nullptr && g->gr_name != nullptr && copyWhole(out, size, g->gr_name)) return true;
    std::snprintf(out, size, "%lu", static_cast<unsigned long>(gid));
    return false;
}

bool inGroupNow(gid_t gid) {
    if (getegid() == gid) return true;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// Listed as a member in the group database (perhaps since this login).
bool memberOf(gid_t gid) {
    const struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_name == nullptr) return false;
    gid_t groups[256];
    int n = 256;
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &n) < 0) return false;
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// The first folder of the path, as given, that the user may not pass.
bool blockingFolder(const char *name, serial_access_t *hint) {
    char prefix[PATH_MAX];
    if (!copyWhole(prefix, sizeof prefix, name)) return false;
    for (char *slash = std::strchr(prefix + 1, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        const bool blocked = access(prefix, X_OK) != 0 && errno == EACCES;
        struct stat st;
        if (blocked && stat(prefix, &st) == 0) {
            hint->kind = serial_access_t::kind_t::folder;
            copyWhole(hint->folder, sizeof hint->folder, prefix);
            hint->mode = st.st_mode & 07777;
            const struct passwd *pw = getpwuid(st.st_uid);
            std::snprintf(hint->owner, sizeof hint->owner, "%s", pw != nullptr ? pw->pw_name : "?");
            nameOfGroup(st.st_gid, hint->group, sizeof hint->group);
            return true;
        }
        *slash = '/';
    }
    return false;
}

}  // namespace

bool serial_access_hint(const char *name, serial_access_t *hint) {
    if (name == nullptr) return false;
    if (blockingFolder(name, hint)) return true;
    struct stat st;
    if (stat(name, &st) != 0) return false;
    hint->mode = st.st_mode & 07777;
    const struct passwd *pw = getpwuid(st.st_uid);
    std::snprintf(hint->owner, sizeof hint->owner, "%s", pw != nullptr ? pw->pw_name : "?");
    const bool named = nameOfGroup(st.st_gid, hint->group, sizeof hint->group);
    // Only a group that may read and write the device helps; root's group
    // is no one's way in.
    const bool groupHelps = named && st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (groupHelps && !inGroupNow(st.st_gid)) {
        hint->kind = memberOf(st.st_gid) ? serial_access_t::kind_t::log_in_again : serial_access_t::kind_t::join_group;
    } else {
        hint->kind = serial_access_t::kind_t::owner_and_mode;
    }
    return true;
}

int serial_list_ports_under(const char *dev_root, const char *sys_root, serial_port_info_t *ports, int max) {
    int n = 0;
    char dir[PATH_MAX];
    char path[PATH_MAX];
    char target[PATH_MAX];

    // The stable names udev gives USB adapters, with the devices they lead to.
    std::snprintf(dir, sizeof dir, "%s/serial/by-id", dev_root);
    if (DIR *d = opendir(dir)) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || n >= max) continue;
            if (!joinPath(path, sizeof path, dir, e->d_name)) continue;
            if (realpath(path, target) == nullptr) continue;  // a link to nothing
            if (!copyWhole(ports[n].name, sizeof ports[n].name, path) ||
                !copyWhole(ports[n].device, sizeof ports[n].device, target)) {
                continue;
            }
            ++n;
        }
        closedir(d);
    }
    const int linked = n;

    // The devices themselves, except those a link above already shows.
    if (DIR *d = opendir(dev_root)) {
        while (const dirent *e = readdir(d)) {
            const char *name = e->d_name;
            const bool usb = numbered(name, "ttyUSB") || numbered(name, "ttyACM");
            if (n >= max || !(usb || (numbered(name, "ttyS") && realUart(dev_root, sys_root, name)))) continue;
            if (!joinPath(path, sizeof path, dev_root, name) || realpath(path, target) == nullptr) continue;
            bool shown = false;
            for (int i = 0; i < linked && !shown; ++i) shown = std::strcmp(ports[i].device, target) == 0;
            if (shown || !copyWhole(ports[n].name, sizeof ports[n].name, path)) continue;
            ports[n].device[0] = '\0';
            ++n;
        }
        closedir(d);
    }
    std::sort(ports, ports + linked, portLess);
    std::sort(ports + linked, ports + n, portLess);
    return n;
}

// The tty's device in sysfs is the USB serial port (ttyUSBn) for adapters
// whose driver has a latency timer; other ttys have no such file.
int serial_latency_timer_under(const char *sys_root, const char *name) {
    char device[PATH_MAX];
    if (name == nullptr || realpath(name, device) == nullptr) return -1;
    const char *base = std::strrchr(device, '/');
    base = base != nullptr ? base + 1 : device;
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/class/tty/%s/device/latency_timer", sys_root, base) >=
        static_cast<int>(sizeof path)) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
    const long ms = std::strtol(text, nullptr, 10);
    return ms > 1000 ? 1000 : static_cast<int>(ms);
}

int serial_list_ports(serial_port_info_t *ports, int max) {
    return serial_list_ports_under("/dev", "/sys", ports, max);
}

bool serial_port_by_id_under(const char *dev_root, const char *port, char *name, std::size_t size) {
    char device[PATH_MAX];
    char dir[PATH_MAX];
    char path[PATH_MAX];
    char target[PATH_MAX];
    if (port == nullptr || realpath(port, device) == nullptr) return false;
    std::snprintf(dir, sizeof dir, "%s/serial/by-id", dev_root);
    DIR *d = opendir(dir);
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || !joinPath(path, sizeof path, dir, e->d_name)) continue;
        if (realpath(path, target) == nullptr || std::strcmp(target, device) != 0) continue;
        if (found && !serial_port_name_less(path, name)) continue;
        if (copyWhole(name, size, path)) found = true;
    }
    closedir(d);
    return found;
}

bool serial_port_by_id(const char *port, char *name, std::size_t size) {
    return serial_port_by_id_under("/dev", port, name, size);
}
