// Each child is started in a process group of its own: the console's Ctrl-C
// then reaches the gang alone (a new group has Ctrl-C turned off), which
// passes it on to each run as Ctrl-Break, the one console event that can be
// sent to a group.  A child inherits only the handles it is given.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "child_process.h"
#include "system_text_win32.h"

namespace {

// Appends one argument to a command line, quoted the way the C runtime's
// argument parser reads it back.
bool appendArg(char *line, int size, int *len, const char *arg) {
    auto put = [&](char ch) {
        if (*len + 1 >= size) return false;
        line[(*len)++] = ch;
        line[*len] = '\0';
        return true;
    };
    if (*len > 0 && !put(' ')) return false;
    const bool quote = *arg == '\0' || std::strpbrk(arg, " \t\"") != nullptr;
    if (quote && !put('"')) return false;
    int backslashes = 0;
    for (const char *p = arg; *p != '\0'; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        const int times = *p == '"' ? backslashes * 2 + 1 : backslashes;
        for (int i = 0; i < times; ++i)
            if (!put('\\')) return false;
        backslashes = 0;
        if (!put(*p)) return false;
    }
    for (int i = 0; i < (quote ? backslashes * 2 : backslashes); ++i)
        if (!put('\\')) return false;
    return !quote || put('"');
}

void systemMessage(DWORD code, const char *what, char *err, int errSize) {
    char text[256] = "";
    win32_system_text(code, text, sizeof text);
    std::snprintf(err, static_cast<size_t>(errSize), "%s: %s", what, text);
}

}  // namespace

bool child_start(child_process_t *c, const char *const *argv, char *err, int errSize) {
    *c = child_process_t{};
    static char line[32768];
    int len = 0;
    line[0] = '\0';
    for (const char *const *a = argv; *a != nullptr; ++a) {
        if (!appendArg(line, sizeof line, &len, *a)) {
            std::snprintf(err, static_cast<size_t>(errSize), "command line too long");
            return false;
        }
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        systemMessage(GetLastError(), "pipe", err, errSize);
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOEXA si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul;
    si.StartupInfo.hStdOutput = writeEnd;
    si.StartupInfo.hStdError = writeEnd;
    // Only the pipe and the null device are inherited, whatever else of this
    // process is inheritable (the files the C runtime opens are).
    HANDLE handles[2] = {writeEnd, nul};
    const DWORD handleCount = nul != INVALID_HANDLE_VALUE ? 2 : 1;
    alignas(16) static unsigned char attributeSpace[256];
    SIZE_T attributeSize = sizeof attributeSpace;
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeSpace);
    const bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                  handleCount * sizeof(HANDLE), nullptr, nullptr);
    if (listed) si.lpAttributeList = attributes;
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD code = GetLastError();
    if (!ok && listed) {
        // A system that takes no handle list: the child inherits what is inheritable.
        si.StartupInfo.cb = sizeof si.StartupInfo;
        ok = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                            &si.StartupInfo, &pi);
        code = GetLastError();
    }
    if (listed) DeleteProcThreadAttributeList(attributes);
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) {
        CloseHandle(readEnd);
        systemMessage(code, argv[0], err, errSize);
        return false;
    }
    CloseHandle(pi.hThread);
    c->process = reinterpret_cast<intptr_t>(pi.hProcess);
    c->pipe = reinterpret_cast<intptr_t>(readEnd);
    c->pid = static_cast<int>(pi.dwProcessId);
    return true;
}

// Anonymous pipes cannot be waited on: look at each, then sleep a little.
void child_wait_output(child_process_t *const *children, int n, int timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        for (int i = 0; i < n; ++i) {
            if (children[i] == nullptr || children[i]->pipe == -1) continue;
            DWORD avail = 0;
            if (!PeekNamedPipe(reinterpret_cast<HANDLE>(children[i]->pipe), nullptr, 0, nullptr, &avail, nullptr) ||
                avail > 0)
                return;
        }
        if (static_cast<int>(GetTickCount() - start) >= timeoutMs) return;
        Sleep(10);
    }
}

int child_read(child_process_t *c, char *buf, int size) {
    if (c->pipe == -1) return -1;
    HANDLE h = reinterpret_cast<HANDLE>(c->pipe);
    DWORD avail = 0;
    if (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        if (avail == 0) return 0;
        DWORD got = 0;
        if (ReadFile(h, buf, avail < static_cast<DWORD>(size) ? avail : static_cast<DWORD>(size), &got, nullptr) &&
            got > 0)
            return static_cast<int>(got);
    }
    CloseHandle(h);
    c->pipe = -1;
    return -1;
}

bool child_reap(child_process_t *c) {
    if (c->exited) return true;
    if (c->process == 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(c->process);
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    c->process = 0;
    c->pid = -1;
    c->exited = true;
    c->exitStatus = static_cast<int>(code);
    return true;
}

// The child's group id is its process id.  Without a console shared with the
// child (the gang run from a service or under a test harness) nothing is
// sent, and the child is ended by force once its time is up.
void child_interrupt(child_process_t *c) {
    if (c->pid > 0 && !c->exited) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(c->pid));
}

void child_kill(child_process_t *c) {
    if (c->process != 0 && !c->exited) {
        TerminateProcess(reinterpret_cast<HANDLE>(c->process), 1);
        c->killed = true;
    }
}

std::FILE *child_private_fopen(const char *path, const char *mode) {
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
    int flags = _O_BINARY | _O_RDONLY;
    if (mode[0] == 'w') {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        flags = _O_BINARY | _O_WRONLY;
    } else if (mode[0] == 'a') {
        access = FILE_APPEND_DATA;
        disposition = OPEN_ALWAYS;
        flags = _O_BINARY | _O_WRONLY | _O_APPEND;
    }
    // Others may read, write and rename it meanwhile: chexflash appends to
    // the event files the gang reads.
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE *f = _fdopen(fd, mode);
    if (f == nullptr) _close(fd);
    return f;
}

bool child_file_seek(std::FILE *f, long long offset) { return _fseeki64(f, offset, SEEK_SET) == 0; }

bool child_host_name(char *out, int size) {
    DWORD n = static_cast<DWORD>(size);
    return size > 1 && GetComputerNameExA(ComputerNameDnsHostname, out, &n) != 0 && out[0] != '\0';
}

bool child_sibling_program(const char *name, char *path, int size) {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return false;
    char *slash = std::strrchr(self, '\\');
    if (slash == nullptr) return false;
    *slash = '\0';
    char sibling[MAX_PATH + 256];
    const int len = std::snprintf(sibling, sizeof sibling, "%s\\%s.exe", self, name);
    if (len <= 0 || len >= size || GetFileAttributesA(sibling) == INVALID_FILE_ATTRIBUTES) return false;
    std::memcpy(path, sibling, static_cast<size_t>(len) + 1);
    return true;
}
