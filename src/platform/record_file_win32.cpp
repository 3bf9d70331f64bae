// Appending run records with FILE_APPEND_DATA under a file lock, the event
// stream to a file or a named pipe.
// Paths are UTF-8, opened through the system's wide-character calls, so that
// every character of a name reaches the file system whatever the code page.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "record_file.h"
#include "system_text_win32.h"

namespace {

constexpr int kLockTries = 500;  // every 10 ms: 5 s at most
// The lock is one byte far past any real end of file, so that it holds up
// no reader and no write.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

void systemReason(char *reason, std::size_t size) { win32_system_text(GetLastError(), reason, size); }

// CreateFileW of a UTF-8 path; a path that is no UTF-8 is taken in the
// process's code page, as CreateFileA would.
HANDLE openPath(const char *path, DWORD access, DWORD disposition) {
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    wchar_t wide[32768];
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 32768);
    if (n == 0) n = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 32768);
    if (n == 0) return CreateFileA(path, access, kShare, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return CreateFileW(wide, access, kShare, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool isPipeName(const char *path) {
    return (path[0] == '\\' && path[1] == '\\' && (path[2] == '.' || path[2] == '?') && path[3] == '\\' &&
            _strnicmp(path + 4, "pipe\\", 5) == 0);
}

// Cuts the file back to `size` bytes through a second handle: the appending
// one may not set the end of the file.
void cutBack(HANDLE h, LONGLONG size) {
    HANDLE w = ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (w == INVALID_HANDLE_VALUE) return;
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = size;
    SetFileInformationByHandle(w, FileEndOfFileInfo, &end, sizeof end);
    CloseHandle(w);
}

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
    HANDLE h = openPath(path, FILE_APPEND_DATA | FILE_READ_DATA, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) {
        systemReason(reason, size);
        return kRecordFileInvalid;
    }
    return reinterpret_cast<record_file_t>(h);
}

bool record_file_append(record_file_t f, const char *data, std::size_t len, char *reason, std::size_t size) {
    HANDLE h = reinterpret_cast<HANDLE>(f);
    const bool locked = lockFile(h);
    LARGE_INTEGER before = {};
    const bool sized = GetFileSizeEx(h, &before) != 0;
    std::size_t done = 0;
    while (done < len) {
        DWORD n = 0;
        if (!WriteFile(h, data + done, static_cast<DWORD>(len - done), &n, nullptr) || n == 0) {
            systemReason(reason, size);
            break;
        }
        done += n;
    }
    // A piece cut short would leave a line without its end, and the next one
    // glued to it.  Only bytes known to be this piece's are cut: the file
    // ends just after them, so nothing was appended since.
    LARGE_INTEGER after = {};
    if (done != len && done > 0 && sized && GetFileSizeEx(h, &after) &&
        after.QuadPart == before.QuadPart + static_cast<LONGLONG>(done)) {
        const DWORD saved = GetLastError();
        cutBack(h, before.QuadPart);
        SetLastError(saved);
    }
    if (locked) unlockFile(h);
    return done == len;
}

void record_file_close(record_file_t f) {
    if (f != kRecordFileInvalid) CloseHandle(reinterpret_cast<HANDLE>(f));
}

record_file_t record_stream_open(const char *path, int wait_ms, char *reason, std::size_t size) {
    // A pipe's client writes with GENERIC_WRITE (FILE_APPEND_DATA means
    // another thing to a pipe); a file is appended to.
    const bool pipe = isPipeName(path);
    HANDLE h = openPath(path, pipe ? GENERIC_WRITE : FILE_APPEND_DATA, pipe ? OPEN_EXISTING : OPEN_ALWAYS);
    for (int waited = 0; h == INVALID_HANDLE_VALUE && pipe && GetLastError() == ERROR_PIPE_BUSY && waited < wait_ms;
         waited += 10) {
        Sleep(10);
        h = openPath(path, GENERIC_WRITE, OPEN_EXISTING);
    }
    if (h == INVALID_HANDLE_VALUE) {
        systemReason(reason, size);
        return kRecordFileInvalid;
    }
    return reinterpret_cast<record_file_t>(h);
}

// A named pipe is written synchronously: its reader has to keep reading.
bool record_stream_write(record_file_t f, const char *data, std::size_t len, int, char *reason, std::size_t size) {
    HANDLE h = reinterpret_cast<HANDLE>(f);
    std::size_t done = 0;
    while (done < len) {
        DWORD n = 0;
        if (!WriteFile(h, data + done, static_cast<DWORD>(len - done), &n, nullptr) || n == 0) {
            systemReason(reason, size);
            return false;
        }
        done += n;
    }
    return true;
}

long record_process_id() { return static_cast<long>(GetCurrentProcessId()); }
