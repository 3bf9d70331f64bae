// Serial ports on Windows: opening, closing and time-outs, and moving bytes,
// one Win32 communications call per operation, on a handle opened for
// synchronous (not overlapped) use.  The line settings are in
// serial_line_win32.cpp, errors in serial_errors_win32.cpp.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interrupt.h"
#include "serial_port_win32.h"
#include "serial_wait.h"

namespace {

// The ports open at once: the link holds one.  A handle points at its record
// here; the clean-up at exit walks them.
constexpr int kMaxOpenPorts = 8;
serial_port_t openPorts[kMaxOpenPorts];

// A stock system ticks every 15.6 ms: Sleep(1) would last that long, and the
// drains' 1 ms passes with it.  The resolution is raised to 1 ms while a
// port is open in this run and put back when the run ends, with the system's
// own call in ntdll, which every process has loaded: timeBeginPeriod would
// bring winmm, and with it user32 and gdi32, into the process, and a console
// program that has loaded user32 is not told of a logoff or a shutdown.
using SetTimerResolution = LONG(NTAPI *)(ULONG desired, BOOLEAN set, ULONG *current);
constexpr ULONG kTimerResolution = 10000;  // in 100 ns: 1 ms
SetTimerResolution setTimerResolution = nullptr;
bool timerRaised = false;

// The timer's tick (serial_wait.h) once the resolution is raised; -1 before.
std::atomic<long long> timerTickUs{-1};

void restoreTimer() {
    ULONG current = 0;
    if (timerRaised) setTimerResolution(kTimerResolution, FALSE, &current);
    timerRaised = false;
}

// The port's settings as they were found: the driver keeps them for the
// next program that opens it.
void release(serial_port_t *port) {
    if (!port->foundValid) return;
    SetCommState(port->handle, &port->found);
    SetCommTimeouts(port->handle, &port->foundTimeouts);
}

void releaseAtExit() {
    for (auto &port : openPorts) {
        if (port.open) release(&port);
    }
    restoreTimer();
}

long long nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void raiseTimer() {
    if (timerRaised) return;
    if (setTimerResolution == nullptr) {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        // Through a plain function pointer: the compiler warns of a cast
        // between two functions' types.
        if (ntdll != nullptr) {
            setTimerResolution = reinterpret_cast<SetTimerResolution>(
                reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtSetTimerResolution")));
        }
    }
    ULONG current = 0;
    // An NTSTATUS below zero is a failure.
    timerRaised = setTimerResolution != nullptr && setTimerResolution(kTimerResolution, TRUE, &current) >= 0;
}

// Where the resolution could not be raised, or the system does not honour it,
// every wait wakes on the next tick of up to 16 ms.  Sleep(1), as short a
// wait as the system has.
void measureTimerTick() {
    if (timerTickUs.load(std::memory_order_relaxed) >= 0) return;
    timerTickUs.store(serial_measure_tick_us(
                          nowUs, [] { Sleep(1); }, 1000),
                      std::memory_order_relaxed);
}

// A port that could not be opened: every call on it fails, as one on the
// system's invalid handle does.
int failInvalidHandle() {
    SetLastError(ERROR_INVALID_HANDLE);
    return serial_fail();
}

serial_port_t *freeRecord() {
    for (auto &port : openPorts) {
        if (!port.open) return &port;
    }
    return nullptr;
}

// Takes a byte that is already waiting, without waiting for one.
int takeWaitingByte(serial_handle_t h, uint8_t *c, uint32_t *got) {
    DWORD errors = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (!ClearCommError(h->handle, &errors, &stat)) return serial_fail();
    if (stat.cbInQue == 0) return 1;
    DWORD n = 0;
    if (!ReadFile(h->handle, c, 1, &n, nullptr)) return serial_fail();
    *got = n;
    return 1;
}

}  // namespace

// COM1 to COM9 are also reachable without the device prefix, COM10 and above
// only with it; every COMn gets it, since it names the same device either
// way.  Other names (paths, "\\.\..." given in full) are used as they are.
serial_handle_t serial_open(const char *name) {
    serial_port_t *port = freeRecord();
    if (port == nullptr) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        serial_fail();
        return kSerialInvalid;
    }
    std::string path =
        serial_is_com_name(name) ? std::string("\\\\.\\") + name : std::string(name != nullptr ? name : "");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        serial_fail();
        return kSerialInvalid;
    }
    static bool cleanupRegistered = false;
    if (!cleanupRegistered) {
        cleanupRegistered = std::atexit(releaseAtExit) == 0;
        // A second interrupt ends the process without atexit().
        interrupt_set_last_words(releaseAtExit);
    }
    raiseTimer();
    measureTimerTick();
    port->handle = h;
    std::memset(&port->found, 0, sizeof port->found);
    port->found.DCBlength = sizeof port->found;
    std::memset(&port->foundTimeouts, 0, sizeof port->foundTimeouts);
    port->foundValid = GetCommState(h, &port->found) && GetCommTimeouts(h, &port->foundTimeouts);
    port->timeouts = port->foundTimeouts;
    port->open = true;
    return port;
}

void serial_close(serial_handle_t h) {
    if (h == kSerialInvalid || !h->open) return;
    release(h);
    h->open = false;
    CloseHandle(h->handle);
}

int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t) {
    if (h == kSerialInvalid) return failInvalidHandle();
    COMMTIMEOUTS ct;
    if (!GetCommTimeouts(h->handle, &ct)) return serial_fail();
    t->readIntervalMs = ct.ReadIntervalTimeout;
    t->readPerByteMs = ct.ReadTotalTimeoutMultiplier;
    t->readConstantMs = ct.ReadTotalTimeoutConstant;
    t->writePerByteMs = ct.WriteTotalTimeoutMultiplier;
    t->writeConstantMs = ct.WriteTotalTimeoutConstant;
    return 1;
}

int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *t) {
    if (h == kSerialInvalid) return failInvalidHandle();
    COMMTIMEOUTS ct;
    ct.ReadIntervalTimeout = t->readIntervalMs;
    ct.ReadTotalTimeoutMultiplier = t->readPerByteMs;
    ct.ReadTotalTimeoutConstant = t->readConstantMs;
    ct.WriteTotalTimeoutMultiplier = t->writePerByteMs;
    ct.WriteTotalTimeoutConstant = t->writeConstantMs;
    if (!SetCommTimeouts(h->handle, &ct)) return serial_fail();
    h->timeouts = ct;
    return 1;
}

// With the write time-outs in force a synchronous WriteFile returns when the
// byte has gone out or the time-out expired (count 0); both are success.
int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written) {
    *written = 0;
    if (h == kSerialInvalid) return failInvalidHandle();
    DWORD n = 0;
    if (!WriteFile(h->handle, &c, 1, &n, nullptr)) return serial_fail();
    *written = n;
    return 1;
}

// A read that times out succeeds with a count of 0.  The byte may come until
// the deadline, as on the other systems.  The wait is made of reads under the
// port's own time-out, one after another, so that the byte is still taken the
// moment it arrives and an interrupt from the user is seen within one read
// time-out; a read is cut to the time left, so that the wait ends when it is
// due, and a port without read time-outs still reads a bounded time at once.
// The clock is the performance counter: the system's tick count moves in
// steps of up to 16 ms.
int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, long long deadline_us) {
    *got = 0;
    if (h == kSerialInvalid) return failInvalidHandle();
    COMMTIMEOUTS usual = h->timeouts;
    const long long portMs = static_cast<long long>(usual.ReadTotalTimeoutMultiplier) +
                             static_cast<long long>(usual.ReadTotalTimeoutConstant);
    const long long wholeMs = serial_total_timeout_ms(usual.ReadTotalTimeoutMultiplier, usual.ReadTotalTimeoutConstant);
    const long long now = nowUs();
    serial_wait_t wait = serial_wait_until(deadline_us > now ? deadline_us : now);
    const long long tickUs = timerTickUs.load(std::memory_order_relaxed);
    long long readMs = portMs;  // the time-out the next read runs under
    int result = 1;
    for (;;) {
        const long long leftMs = (wait.deadline - nowUs() + 999) / 1000;
        const long long nextMs = leftMs < 1 ? 1 : leftMs < wholeMs ? leftMs : wholeMs;
        if (nextMs != readMs) {
            COMMTIMEOUTS cut = usual;
            cut.ReadTotalTimeoutMultiplier = 0;
            cut.ReadTotalTimeoutConstant = static_cast<DWORD>(nextMs);
            if (!SetCommTimeouts(h->handle, nextMs == portMs ? &usual : &cut)) {
                result = serial_fail();
                break;
            }
            readMs = nextMs;
        }
        DWORD n = 0;
        uint8_t byte = 0;
        if (!ReadFile(h->handle, &byte, 1, &n, nullptr)) {
            result = serial_fail();
            break;
        }
        if (n == 1) {
            *c = byte;
            *got = 1;
            break;
        }
        if (interrupt_pending()) break;
        if (!serial_wait_goes_on(nowUs(), tickUs > 0 ? tickUs : 0, &wait)) {
            // A read can end later than its time-out on a busy machine,
            // without the byte that came meanwhile: one waiting now came in time.
            result = takeWaitingByte(h, c, got);
            break;
        }
    }
    // The port's own time-out is back for the next call.
    if (readMs != portMs && !SetCommTimeouts(h->handle, &usual) && result == 1) result = serial_fail();
    return result;
}

int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue) {
    if (h == kSerialInvalid) return failInvalidHandle();
    DWORD errs = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (!ClearCommError(h->handle, &errs, &stat)) return serial_fail();
    *errors = errs;
    *in_queue = stat.cbInQue;
    return 1;
}

// The system does not tell an adapter's latency timer to a program.
int serial_rx_latency_ms(serial_handle_t) { return -1; }

// Sleep counts whole milliseconds: round up, so that a pause is never cut short.
void serial_sleep_us(uint32_t us) { Sleep((us + 999) / 1000); }

long long serial_now_us() { return nowUs(); }

long long serial_timer_tick_us() {
    const long long tickUs = timerTickUs.load(std::memory_order_relaxed);
    return tickUs > 0 ? tickUs : 0;
}

// A COM port may be a virtual one (a pair of ports joined by a driver, a
// port of a machine's emulator) that carries bytes at once: not known.
int serial_line_timed(serial_handle_t) { return 0; }
