// Windows has no timer slack: what stretches its waits is the timer's
// resolution, raised while a port is open (serial_io_win32.cpp).  Windows 11
// may ignore that request for a process without a visible window, such as a
// console program whose window is hidden or a service, and its 1 ms waits
// then last a whole tick of 15.6 ms; a process may ask to be exempt.  The
// call is looked up where the program runs: systems before Windows 8 do not
// have it, and a system that does not know the request refuses it, which
// changes nothing there.
#include <windows.h>

#include "timer_slack.h"

void timer_slack_minimise() {
    using SetInformation = BOOL(WINAPI *)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return;
    // Through a plain function pointer: the compiler warns of a cast between
    // two functions' types.
    const auto setInformation = reinterpret_cast<SetInformation>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetProcessInformation")));
    if (setInformation == nullptr) return;
    // The timer resolution throttling, controlled and switched off: the
    // process's resolution request is honoured at all times.
    PROCESS_POWER_THROTTLING_STATE state = {};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;
    setInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}
