// Serial ports on Windows: the Win32 communications functions, one call per
// operation, on a handle opened for synchronous (not overlapped) use.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interrupt.h"
#include "port_order.h"
#include "serial_port.h"

static_assert(sizeof(DCB) <= sizeof(serial_state_t::native), "DCB must fit the native record");
static_assert(sizeof(HANDLE) == sizeof(serial_handle_t), "a handle must fit serial_handle_t");

namespace {

// The code of the last failed call, taken right after it failed: the console
// output that usually follows a failure may change the thread's last error.
DWORD lastError = ERROR_SUCCESS;

int fail() {
    lastError = GetLastError();
    return 0;
}

HANDLE toHandle(serial_handle_t h) { return reinterpret_cast<HANDLE>(h); }

// A stock system ticks every 15.6 ms: Sleep(1) would last that long, and the
// drains' 1 ms passes with it.  The resolution is raised to 1 ms while a
// port is open in this run and put back when the run ends.
bool timerRaised = false;

void restoreTimer() {
    if (timerRaised) timeEndPeriod(1);
    timerRaised = false;
}

void raiseTimer() {
    if (timerRaised) return;
    timerRaised = timeBeginPeriod(1) == TIMERR_NOERROR;
    if (timerRaised) std::atexit(restoreTimer);
}

// "COM" (any case) followed by one or more digits and nothing else.
bool isComName(const char *name) {
    if (name == nullptr) return false;
    const char com[] = "COM";
    for (int i = 0; i < 3; ++i) {
        if (name[i] != com[i] && name[i] != com[i] - 'A' + 'a') return false;
    }
    if (name[3] == '\0') return false;
    for (const char *p = name + 3; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace

// COM1 to COM9 are also reachable without the device prefix, COM10 and above
// only with it; every COMn gets it, since it names the same device either
// way.  Other names (paths, "\\.\..." given in full) are used as they are.
serial_handle_t serial_open(const char *name) {
    std::string path = isComName(name) ? std::string("\\\\.\\") + name : std::string(name != nullptr ? name : "");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return kSerialInvalid;
    }
    raiseTimer();
    return reinterpret_cast<serial_handle_t>(h);
}

int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t) {
    COMMTIMEOUTS ct;
    if (!GetCommTimeouts(toHandle(h), &ct)) return fail();
    t->ReadIntervalTimeout = ct.ReadIntervalTimeout;
    t->ReadTotalTimeoutMultiplier = ct.ReadTotalTimeoutMultiplier;
    t->ReadTotalTimeoutConstant = ct.ReadTotalTimeoutConstant;
    t->WriteTotalTimeoutMultiplier = ct.WriteTotalTimeoutMultiplier;
    t->WriteTotalTimeoutConstant = ct.WriteTotalTimeoutConstant;
    return 1;
}

int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *t) {
    COMMTIMEOUTS ct;
    ct.ReadIntervalTimeout = t->ReadIntervalTimeout;
    ct.ReadTotalTimeoutMultiplier = t->ReadTotalTimeoutMultiplier;
    ct.ReadTotalTimeoutConstant = t->ReadTotalTimeoutConstant;
    ct.WriteTotalTimeoutMultiplier = t->WriteTotalTimeoutMultiplier;
    ct.WriteTotalTimeoutConstant = t->WriteTotalTimeoutConstant;
    if (!SetCommTimeouts(toHandle(h), &ct)) return fail();
    return 1;
}

// The DCB as read travels in `native`; the named fields are copies of its
// members, and applying a state writes them back over it, so every member
// not named (fBinary, XonLim, EofChar, ...) goes back as the port gave it.
int serial_get_state(serial_handle_t h, serial_state_t *s) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(toHandle(h), &dcb)) return fail();

    std::memset(s, 0, sizeof *s);
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->BaudRate = dcb.BaudRate;
    s->ByteSize = dcb.ByteSize;
    s->Parity = dcb.Parity;
    s->StopBits = dcb.StopBits;
    s->fParity = dcb.fParity != 0;
    s->fOutxCtsFlow = dcb.fOutxCtsFlow != 0;
    s->fOutxDsrFlow = dcb.fOutxDsrFlow != 0;
    s->fDtrControl = static_cast<uint8_t>(dcb.fDtrControl);
    s->fDsrSensitivity = dcb.fDsrSensitivity != 0;
    s->fOutX = dcb.fOutX != 0;
    s->fInX = dcb.fInX != 0;
    s->fErrorChar = dcb.fErrorChar != 0;
    s->fNull = dcb.fNull != 0;
    s->fRtsControl = static_cast<uint8_t>(dcb.fRtsControl);
    s->fAbortOnError = dcb.fAbortOnError != 0;
    return 1;
}

int serial_set_state(serial_handle_t h, const serial_state_t *s) {
    DCB dcb;
    std::memcpy(&dcb, s->native, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = s->BaudRate;
    dcb.ByteSize = s->ByteSize;
    dcb.Parity = s->Parity;
    dcb.StopBits = s->StopBits;
    dcb.fParity = s->fParity;
    dcb.fOutxCtsFlow = s->fOutxCtsFlow;
    dcb.fOutxDsrFlow = s->fOutxDsrFlow;
    dcb.fDtrControl = s->fDtrControl & 3u;
    dcb.fDsrSensitivity = s->fDsrSensitivity;
    dcb.fOutX = s->fOutX;
    dcb.fInX = s->fInX;
    dcb.fErrorChar = s->fErrorChar;
    dcb.fNull = s->fNull;
    dcb.fRtsControl = s->fRtsControl & 3u;
    dcb.fAbortOnError = s->fAbortOnError;
    if (!SetCommState(toHandle(h), &dcb)) return fail();
    return 1;
}

// With the write time-outs in force a synchronous WriteFile returns when the
// byte has gone out or the time-out expired (count 0); both are success.
int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written) {
    DWORD n = 0;
    const BOOL ok = WriteFile(toHandle(h), &c, 1, &n, nullptr);
    *written = ok ? n : 0;
    if (!ok) return fail();
    return 1;
}

// A read that times out succeeds with a count of 0.  A longer wait is made of
// reads under the port's own time-out, one after another, so that the byte is
// still taken the moment it arrives and an interrupt from the user is seen
// within one read time-out.
int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, uint32_t extra_us) {
    const ULONGLONG deadline = GetTickCount64() + (extra_us + 999) / 1000;
    *got = 0;
    for (;;) {
        DWORD n = 0;
        uint8_t byte = 0;
        if (!ReadFile(toHandle(h), &byte, 1, &n, nullptr)) return fail();
        if (n == 1) {
            *c = byte;
            *got = 1;
            return 1;
        }
        if (extra_us == 0 || interrupt_pending() || GetTickCount64() >= deadline) return 1;
    }
}

int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue) {
    DWORD errs = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (!ClearCommError(toHandle(h), &errs, &stat)) return fail();
    *errors = errs;
    *in_queue = stat.cbInQue;
    return 1;
}

void serial_close(serial_handle_t h) {
    if (h != kSerialInvalid) CloseHandle(toHandle(h));
}

// The system does not tell an adapter's latency timer to a program.
int serial_rx_latency_ms(serial_handle_t) { return -1; }

// Sleep counts whole milliseconds: round up, so that a pause is never cut short.
void serial_sleep_us(uint32_t us) { Sleep((us + 999) / 1000); }

// The text comes from the system as it gives it, usually ending in "\r\n".
char *serial_last_error_text() {
    LPSTR text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, lastError,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                                   nullptr);
    if (n == 0) return nullptr;
    return text;
}

void serial_free_error_text(char *text) {
    if (text != nullptr) LocalFree(text);
}

// ---- errors and the ports present -------------------------------------------

serial_error_t serial_last_error(char *text, std::size_t size) {
    if (size > 0) {
        text[0] = '\0';
        if (lastError != ERROR_SUCCESS) {
            char *system = serial_last_error_text();
            if (system != nullptr) {
                std::snprintf(text, size, "%s", system);
            } else {
                std::snprintf(text, size, "system error %lu", static_cast<unsigned long>(lastError));
            }
            serial_free_error_text(system);
            // The system's texts end in "\r\n".
            std::size_t len = std::strlen(text);
            while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n' || text[len - 1] == ' ')) {
                text[--len] = '\0';
            }
        }
    }
    switch (lastError) {
        case ERROR_SUCCESS: return serial_error_t::none;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST: return serial_error_t::no_device;
        // A COM port is opened by one program at a time; the next one is
        // refused with "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY: return serial_error_t::busy;
        // What the communications calls say of a handle that is no port.
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED: return serial_error_t::not_a_port;
        default: return serial_error_t::other;
    }
}

// Windows keeps no owning group on a port.
bool serial_access_hint(const char *, serial_access_t *) { return false; }

// The COM ports are the DOS device names COMn that the system knows.
int serial_list_ports(serial_port_info_t *ports, int max) {
    static char names[128 * 1024];
    const DWORD len = QueryDosDeviceA(nullptr, names, sizeof names);
    if (len == 0) return 0;
    int n = 0;
    for (const char *p = names; p < names + len && *p != '\0' && n < max; p += std::strlen(p) + 1) {
        if (!isComName(p) || std::strlen(p) >= sizeof ports[n].name) continue;
        bool seen = false;
        for (int i = 0; i < n && !seen; ++i) seen = _stricmp(ports[i].name, p) == 0;
        if (seen) continue;
        std::strcpy(ports[n].name, p);
        ports[n].device[0] = '\0';
        ++n;
    }
    std::sort(ports, ports + n, [](const serial_port_info_t &a, const serial_port_info_t &b) {
        return serial_port_name_less(a.name, b.name);
    });
    return n;
}

// COM ports have no second, stable name.
bool serial_port_by_id(const char *, char *, std::size_t) { return false; }
