// Appending run records with O_APPEND under an fcntl lock, the event stream
// to a file, a FIFO or a pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "record_file.h"

namespace {

constexpr int kLockTries = 500;  // every 10 ms: 5 s at most
constexpr useconds_t kLockPauseUs = 10000;

void systemReason(char *reason, std::size_t size) {
    if (size > 0) std::snprintf(reason, size, "%s", std::strerror(errno));
}

// The whole file, for writing; advisory, so readers are never held up.
bool lockFile(int fd, short type) {
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    for (int i = 0; i < kLockTries; ++i) {
        if (fcntl(fd, F_SETLK, &l) == 0) return true;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
        usleep(kLockPauseUs);
    }
    return false;
}

// The size of a regular file, or -1.
off_t fileSize(int fd) {
    struct stat st = {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

}  // namespace

record_file_t record_file_open(const char *path, char *reason, std::size_t size) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        systemReason(reason, size);
        return kRecordFileInvalid;
    }
    return fd;
}

bool record_file_append(record_file_t f, const char *data, std::size_t len, char *reason, std::size_t size) {
    const int fd = static_cast<int>(f);
    // Without the lock (a file system that has none, a holder that never lets
    // go) O_APPEND still puts the one write at the end in one piece.
    const bool locked = lockFile(fd, F_WRLCK);
    const off_t before = fileSize(fd);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            systemReason(reason, size);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A piece cut short would leave a line without its end, and the next one
    // glued to it.  Only bytes known to be this piece's are cut: the file ends
    // just after them, so nothing was appended since.
    if (done != len && done > 0 && before >= 0 && fileSize(fd) == before + static_cast<off_t>(done)) {
        const int saved = errno;
        while (ftruncate(fd, before) != 0 && errno == EINTR) {
        }
        errno = saved;
    }
    if (locked) lockFile(fd, F_UNLCK);
    return done == len;
}

void record_file_close(record_file_t f) {
    if (f != kRecordFileInvalid) close(static_cast<int>(f));
}

record_file_t record_stream_open(const char *path, int wait_ms, char *reason, std::size_t size) {
    // Not blocking: opening a FIFO would otherwise wait for a reader for as
    // long as none comes, and a write to a full pipe until the reader reads.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path, kFlags, 0666);
    for (int waited = 0; fd < 0 && errno == ENXIO && waited < wait_ms; waited += 10) {
        usleep(kLockPauseUs);
        fd = open(path, kFlags, 0666);
    }
    if (fd >= 0) return fd;
    if (errno == ENXIO) {
        if (size > 0) std::snprintf(reason, size, "no process reads it");
    } else {
        systemReason(reason, size);
    }
    return kRecordFileInvalid;
}

bool record_stream_write(record_file_t f, const char *data, std::size_t len, int wait_ms, char *reason,
                         std::size_t size) {
    const int fd = static_cast<int>(f);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            const int r = poll(&p, 1, wait_ms);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (size > 0) std::snprintf(reason, size, "its reader took nothing for %d s", wait_ms / 1000);
            return false;
        }
        if (n == 0) errno = EIO;
        systemReason(reason, size);
        return false;
    }
    return true;
}

long record_process_id() { return static_cast<long>(getpid()); }
