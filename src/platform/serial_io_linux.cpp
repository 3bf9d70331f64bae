// Serial ports on Linux: opening, closing and time-outs, and moving
// bytes.  ppoll() gives exact time-outs; the descriptor is non-blocking, so
// that no call can wait unbounded.  The line settings are in
// serial_line_linux.cpp, errors in serial_errors_linux.cpp.
#include <asm/ioctls.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "interrupt_posix.h"
#include "serial_port_linux.h"
#include "serial_wait.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

// The ports open at once: the link holds one, tests a few.  A handle points
// at its record here; the clean-up at exit walks them.
constexpr int kMaxOpenPorts = 8;
serial_port_t openPorts[kMaxOpenPorts];

// The timer's tick (serial_wait.h), measured when the first port is opened;
// -1 before.
std::atomic<long long> timerTickUs{-1};

long long nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ASYNC_LOW_LATENCY asks a USB serial driver to hand received bytes over at
// once (ftdi_sio sets the adapter's latency timer to 1 ms); any user who may
// open the port may change it.  Drivers without it, and pseudo-terminals,
// refuse: the port is used as it is.
void lowerLatency(serial_port_t *port) {
    struct serial_struct info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(port->fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) return;
    info.flags |= ASYNC_LOW_LATENCY;
    port->lowLatencySet = ioctl(port->fd, TIOCSSERIAL, &info) == 0;
}

// The flag outlives the port's use: it is put back as it was.
void restoreLatency(serial_port_t *port) {
    if (!port->lowLatencySet) return;
    port->lowLatencySet = false;
    struct serial_struct info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(port->fd, TIOCGSERIAL, &info) != 0) return;
    info.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(port->fd, TIOCSSERIAL, &info);
}

// Bytes still queued for the line go out at the speed they were written for
// before the settings found at open come back; a second at most.
void drainOutput(const serial_port_t *port) {
    const long long deadline = nowUs() + 1000 * 1000;
    int queued = 0;
    while (ioctl(port->fd, TIOCOUTQ, &queued) == 0 && queued > 0 && nowUs() < deadline) {
        const timespec ms = {0, 1000 * 1000};
        nanosleep(&ms, nullptr);
    }
}

// The terminal as it was found, and the low latency and TIOCEXCL given up:
// all of them outlive the process while another program keeps the device
// open.  Only ioctl(), memset() and, when draining, clock_gettime() and
// nanosleep(): this also runs in a signal handler, without draining.
void release(serial_port_t *port, bool drain) {
    if (drain) drainOutput(port);
    if (port->foundValid) ioctl(port->fd, TCSETS2, &port->found);
    restoreLatency(port);
    ioctl(port->fd, TIOCNXCL);
}

void releaseAll(bool drain) {
    for (auto &port : openPorts) {
        if (port.open != 0 && port.isTerminal) release(&port, drain);
    }
}

void releaseAtExit() { releaseAll(true); }
// A second interrupt ends the process at once, without atexit().
void releaseOnLastWords() { releaseAll(false); }

// Microseconds as ppoll() takes them: waits end at their
// deadline, not up to a millisecond after it.
timespec toTimespec(long long us) {
    if (us < 0) us = 0;
    return timespec{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
}

long long totalTimeoutUs(uint32_t multiplier, uint32_t constant) {
    return serial_total_timeout_ms(multiplier, constant) * 1000;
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
            serial_fail(err);
            return -1;
        }
    }
}

// A kernel without high-resolution timers wakes a wait on its next tick
// (1 to 10 ms); with them, a few tens of microseconds late.  Measured with
// the wait the reads make, on the port, for no event but a hang-up, with
// pauses of 100 us: a shorter one might already be over when it is asked.
void measureTimerTick(int fd) {
    if (timerTickUs.load(std::memory_order_relaxed) >= 0) return;
    constexpr long long kPauseUs = 100;
    short revents = 0;
    const auto pause = [fd, &revents] { waitUntil(fd, 0, nowUs() + kPauseUs, &revents, false); };
    timerTickUs.store(serial_measure_tick_us(nowUs, pause, kPauseUs), std::memory_order_relaxed);
}

serial_port_t *freeRecord() {
    for (auto &port : openPorts) {
        if (port.open == 0) return &port;
    }
    return nullptr;
}

// A terminal is ours while the run lasts, as a COM port is on Windows: the
// advisory lock that serial programs take on Linux, then TIOCEXCL, which
// refuses later opens by unprivileged programs.  A second program on the
// line would take some of the board's answers.
bool takeTerminal(serial_port_t *port) {
    if (flock(port->fd, LOCK_EX | LOCK_NB) != 0) {
        serial_fail(errno == EWOULDBLOCK ? EBUSY : errno);
        return false;
    }
    static bool cleanupRegistered = false;
    if (!cleanupRegistered) {
        cleanupRegistered = std::atexit(releaseAtExit) == 0;
        interrupt_set_last_words(releaseOnLastWords);
    }
    port->foundValid = serial_termios_read(port->fd, &port->found) != 0;
    ioctl(port->fd, TIOCEXCL);
    return true;
}

}  // namespace

serial_handle_t serial_open(const char *name) {
    serial_port_t *port = freeRecord();
    if (port == nullptr) {
        serial_fail(EMFILE);
        return kSerialInvalid;
    }
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        serial_fail(errno);
        return kSerialInvalid;
    }
    port->fd = fd;
    port->timeouts = serial_timeouts_t{};
    port->isTerminal = isatty(fd) != 0;
    port->foundValid = false;
    port->lowLatencySet = false;
    port->latencyMs = -1;
    // Other files, such as /dev/null, are no line and are shared as they are.
    if (port->isTerminal && !takeTerminal(port)) {
        close(fd);
        return kSerialInvalid;
    }
    if (port->isTerminal) {
        measureTimerTick(fd);
        lowerLatency(port);
        port->latencyMs = serial_latency_timer_under("/sys", name);
    }
    port->open = 1;
    return port;
}

void serial_close(serial_handle_t h) {
    if (h == kSerialInvalid || h->open == 0) return;
    if (h->isTerminal) release(h, true);
    h->open = 0;
    flock(h->fd, LOCK_UN);
    close(h->fd);
    h->fd = -1;
}

int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t) {
    if (h == kSerialInvalid) return serial_fail(EBADF);
    if (!h->isTerminal) return serial_fail(ENOTTY);
    *t = h->timeouts;
    return 1;
}

int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *t) {
    if (h == kSerialInvalid) return serial_fail(EBADF);
    if (!h->isTerminal) return serial_fail(ENOTTY);
    h->timeouts = *t;
    return 1;
}

int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written) {
    *written = 0;
    if (h == kSerialInvalid) return serial_fail(EBADF);
    const long long deadline = nowUs() + totalTimeoutUs(h->timeouts.writePerByteMs, h->timeouts.writeConstantMs);
    bool waited = false;
    for (;;) {
        const ssize_t n = write(h->fd, &c, 1);
        if (n == 1) {
            *written = 1;
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return serial_fail(errno);
        if (waited) return 1;  // the write time-out expired: nothing sent
        short revents = 0;
        // Not cut short by an interrupt: a command goes out whole.
        const int r = waitUntil(h->fd, POLLOUT, deadline, &revents, false);
        if (r < 0) return 0;
        if (r == 0) return 1;
        waited = true;
    }
}

int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, long long deadline_us) {
    *got = 0;
    if (h == kSerialInvalid) return serial_fail(EBADF);
    const long long now = nowUs();
    serial_wait_t wait = serial_wait_until(deadline_us > now ? deadline_us : now);
    const long long tickUs = timerTickUs.load(std::memory_order_relaxed);
    short revents = 0;
    for (;;) {
        uint8_t byte;
        const ssize_t n = read(h->fd, &byte, 1);
        if (n == 1) {
            *c = byte;
            *got = 1;
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return serial_fail(errno);
        // Nothing there.  After a hang-up a terminal reads as end of file.
        if (revents & (POLLHUP | POLLERR)) return serial_fail(EIO);
        if (!serial_wait_goes_on(nowUs(), tickUs > 0 ? tickUs : 0, &wait)) return 1;
        const int r = waitUntil(h->fd, POLLIN, wait.deadline, &revents, true);
        if (r < 0) return 0;
        if (r == 0 && interrupt_pending()) return 1;
    }
}

int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue) {
    if (h == kSerialInvalid) return serial_fail(EBADF);
    int waiting = 0;
    if (ioctl(h->fd, FIONREAD, &waiting) != 0) return serial_fail(errno);
    *errors = 0;
    *in_queue = waiting > 0 ? static_cast<uint32_t>(waiting) : 0;
    return 1;
}

// The pseudo-terminals' slaves (the devices below /dev/pts) have majors 136
// to 143; every other terminal is a line.
int serial_line_timed(serial_handle_t h) {
    struct stat st;
    if (h == kSerialInvalid || !h->isTerminal || fstat(h->fd, &st) != 0) return 0;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143 ? 0 : 1;
}

int serial_rx_latency_ms(serial_handle_t h) { return h != kSerialInvalid ? h->latencyMs : -1; }

long long serial_now_us() { return nowUs(); }

long long serial_timer_tick_us() {
    const long long tickUs = timerTickUs.load(std::memory_order_relaxed);
    return tickUs > 0 ? tickUs : 0;
}

void serial_sleep_us(uint32_t us) {
    short revents = 0;
    waitUntil(-1, 0, nowUs() + us, &revents, true);
}
