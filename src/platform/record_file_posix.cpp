// Appending run records with O_APPEND under an fcntl lock; SHA-256 from the
// system's OpenSSL library.
#include <fcntl.h>
#include <openssl/evp.h>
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
    if (locked) lockFile(fd, F_UNLCK);
    return done == len;
}

void record_file_close(record_file_t f) {
    if (f != kRecordFileInvalid) close(static_cast<int>(f));
}

bool sha256_begin(sha256_state_t *s) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    s->impl = ctx;
    s->extra = nullptr;
    s->failed = ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1;
    return !s->failed;
}

void sha256_add(sha256_state_t *s, const void *data, std::size_t len) {
    if (s->failed) return;
    s->failed = EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(s->impl), data, len) != 1;
}

bool sha256_end(sha256_state_t *s, uint8_t digest[32]) {
    auto *ctx = static_cast<EVP_MD_CTX *>(s->impl);
    unsigned int n = 0;
    const bool ok = !s->failed && EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n == 32;
    EVP_MD_CTX_free(ctx);
    s->impl = nullptr;
    return ok;
}
