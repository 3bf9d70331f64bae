// Appending run records with FILE_APPEND_DATA under a file lock; SHA-256
// from the system's BCrypt library.
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <cstdio>

#include "record_file.h"
#include "system_text_win32.h"

namespace {

constexpr int kLockTries = 500;  // every 10 ms: 5 s at most
// The lock is one byte far past any real end of file, so that it holds up
// no reader and no write.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

void systemReason(char *reason, std::size_t size) { win32_system_text(GetLastError(), reason, size); }

bool lockFile(HANDLE h) {
    for (int i = 0; i < kLockTries; ++i) {
        OVERLAPPED at = {};
        at.OffsetHigh = kLockOffsetHigh;
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
        Sleep(10);
    }
    return false;
}

void unlockFile(HANDLE h) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(h, 0, 1, 0, &at);
}

}  // namespace

record_file_t record_file_open(const char *path, char *reason, std::size_t size) {
    // Append access only: every write goes to the end of the file.  Read
    // access too, which the file lock asks for.
    HANDLE h =
        CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        systemReason(reason, size);
        return kRecordFileInvalid;
    }
    return reinterpret_cast<record_file_t>(h);
}

bool record_file_append(record_file_t f, const char *data, std::size_t len, char *reason, std::size_t size) {
    HANDLE h = reinterpret_cast<HANDLE>(f);
    const bool locked = lockFile(h);
    std::size_t done = 0;
    while (done < len) {
        DWORD n = 0;
        if (!WriteFile(h, data + done, static_cast<DWORD>(len - done), &n, nullptr) || n == 0) {
            systemReason(reason, size);
            break;
        }
        done += n;
    }
    if (locked) unlockFile(h);
    return done == len;
}

void record_file_close(record_file_t f) {
    if (f != kRecordFileInvalid) CloseHandle(reinterpret_cast<HANDLE>(f));
}

bool sha256_begin(sha256_state_t *s) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    s->failed = !BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
                !BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    s->impl = hash;
    s->extra = alg;
    return !s->failed;
}

void sha256_add(sha256_state_t *s, const void *data, std::size_t len) {
    if (s->failed) return;
    s->failed =
        !BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(s->impl),
                                       static_cast<PUCHAR>(const_cast<void *>(data)), static_cast<ULONG>(len), 0));
}

bool sha256_end(sha256_state_t *s, uint8_t digest[32]) {
    const bool ok =
        !s->failed && BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(s->impl), digest, 32, 0));
    if (s->impl != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(s->impl));
    if (s->extra != nullptr) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(s->extra), 0);
    s->impl = s->extra = nullptr;
    return ok;
}
