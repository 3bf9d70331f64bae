/*
 * Opens a pseudo-terminal pair and moves bytes through a descriptor under a deadline. openPty
 * keeps only the master open and returns the slave's name for the program under test to open.
 * readFor and writeAll each loop until their byte count is done or a steady-clock deadline passes,
 * so a silent or stuck peer cannot hang a test.
 */
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

Pty openPty() {
    Pty p;
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On any failure p keeps its default master of -1, which is what callers test.
    if (m < 0) return p;
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        close(m);
        return p;
    }
    char name[128];
    if (ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return p;
    }
    // Make the slave raw before anyone writes, so the master's bytes are not
    // echoed or translated while the program under test is not yet set up.
    const int s = open(name, O_RDWR | O_NOCTTY);
    if (s >= 0) {
        termios t;
        if (tcgetattr(s, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(s, TCSANOW, &t);
        }
        close(s);
    }
    // The master is set only after every step succeeded; making the slave raw is best effort, and
    // the pair is returned even if that fails.
    p.master = m;
    p.slave = name;
    return p;
}

void closePty(Pty &p) {
    if (p.master >= 0) close(p.master);
    // Resetting to -1 makes a second call do nothing.
    p.master = -1;
}

std::vector<unsigned char> readFor(int fd, size_t n, int timeoutMs) {
    std::vector<unsigned char> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd pfd = {fd, POLLIN, 0};
        // A poll that times out or is interrupted loops back, and the deadline check at the top
        // then ends the loop.
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        unsigned char buf[512];
        // Never asks for more than is still wanted: with n = 1000 and 600 bytes held, want is 400.
        const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const ssize_t r = read(fd, buf, want);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Zero is end of file; any other error also stops, returning what was read so far.
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

bool writeAll(int fd, const void *data, size_t n, int timeoutMs) {
    const auto *p = static_cast<const unsigned char *>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        // A non-blocking descriptor whose buffer is full: wait for room.
        if (w < 0 && (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, 50);
            continue;
        }
        return false;
    }
    return true;
}
