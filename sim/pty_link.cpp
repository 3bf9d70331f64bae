// The board's end of the serial line: a pseudo-terminal behind a symlink.
#include "pty_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Puts the slave in raw 8N1 mode with no flow control: no input or output translation, echo, line
// editing or signals. VMIN 1 with VTIME 0 makes a read wait for at least one byte.
bool makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    t.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

// The fields are reset before any step, so fail and ptyLinkClose close only what was opened, and
// linkPath stays empty unless the symlink was made.
bool ptyLinkOpen(pty_link_t *link, const char *linkPath, char *err, size_t errLen) {
    link->master = -1;
    link->slave = -1;
    link->slaveName[0] = '\0';
    link->linkPath[0] = '\0';
    if (std::strlen(linkPath) >= sizeof link->linkPath) {
        std::snprintf(err, errLen, "link path too long");
        return false;
    }
    // fail reports errno, closes whichever descriptors are open and always returns false, so each
    // step can return its result directly.
    auto fail = [&](const char *what) {
        std::snprintf(err, errLen, "%s: %s", what, std::strerror(errno));
        if (link->slave >= 0) close(link->slave);
        if (link->master >= 0) close(link->master);
        link->master = link->slave = -1;
        return false;
    };
    link->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (link->master < 0) return fail("posix_openpt");
    if (grantpt(link->master) != 0) return fail("grantpt");
    if (unlockpt(link->master) != 0) return fail("unlockpt");
    const char *name = ptsname(link->master);
    if (!name || std::strlen(name) >= sizeof link->slaveName) return fail("ptsname");
    std::snprintf(link->slaveName, sizeof link->slaveName, "%s", name);
    link->slave = open(link->slaveName, O_RDWR | O_NOCTTY);
    if (link->slave < 0) return fail("open slave");
    if (!makeRaw(link->slave)) return fail("tcsetattr");
    int fl = fcntl(link->master, F_GETFL);
    // A non-blocking master makes a read with nothing pending return EAGAIN instead of waiting.
    if (fl < 0 || fcntl(link->master, F_SETFL, fl | O_NONBLOCK) != 0) return fail("fcntl");
    // Both fcntl results are ignored; a failure here leaves the descriptors inheritable but the
    // link usable.
    fcntl(link->master, F_SETFD, FD_CLOEXEC);
    fcntl(link->slave, F_SETFD, FD_CLOEXEC);

    struct stat st {};
    // A symlink already at linkPath is replaced. Any other file there fails with EEXIST and is
    // left untouched.
    if (lstat(linkPath, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return fail(linkPath);
        }
        if (unlink(linkPath) != 0) return fail(linkPath);
    }
    if (symlink(link->slaveName, linkPath) != 0) return fail(linkPath);
    // linkPath is recorded only on success, and ptyLinkClose removes the link only when it is set.
    std::snprintf(link->linkPath, sizeof link->linkPath, "%s", linkPath);
    return true;
}

// The link is removed only while it still resolves to this pty's slave name, so a link another
// process has repointed stays.
void ptyLinkClose(pty_link_t *link) {
    if (link->linkPath[0]) {
        char target[sizeof link->slaveName];
        // readlink adds no terminator; sizeof target - 1 leaves room for it, and a longer target
        // is cut short and fails the comparison.
        ssize_t n = readlink(link->linkPath, target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            if (std::strcmp(target, link->slaveName) == 0) unlink(link->linkPath);
        }
        link->linkPath[0] = '\0';
    }
    if (link->master >= 0) close(link->master);
    if (link->slave >= 0) close(link->slave);
    link->master = link->slave = -1;
}
