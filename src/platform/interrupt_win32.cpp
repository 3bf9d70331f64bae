// Ctrl-C and Ctrl-Break end a run between two steps, not in the middle of
// one.  The console runs the handler on a thread of its own.
#include <windows.h>

#include "interrupt.h"

namespace {

volatile LONG caught = 0;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    InterlockedCompareExchange(&caught, static_cast<LONG>(event) + 1, 0);
    return TRUE;
}

}  // namespace

void interrupt_install() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int interrupt_pending() { return InterlockedCompareExchange(&caught, 0, 0) != 0; }

const char *interrupt_name() {
    return InterlockedCompareExchange(&caught, 0, 0) == CTRL_BREAK_EVENT + 1 ? "Ctrl-Break" : "Ctrl-C";
}

// What the console reports for a program that Ctrl-C has ended.
int interrupt_exit_status() { return static_cast<int>(STATUS_CONTROL_C_EXIT); }
