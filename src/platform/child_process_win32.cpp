// Windows has no process groups to keep Ctrl-C from a child: every program
// attached to the console gets it from the console itself, so the children
// stop by themselves and child_interrupt has nothing to pass on.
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
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    const BOOL ok = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    const DWORD code = GetLastError();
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

void child_interrupt(child_process_t *) {}

void child_kill(child_process_t *c) {
    if (c->process != 0 && !c->exited) TerminateProcess(reinterpret_cast<HANDLE>(c->process), 1);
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
