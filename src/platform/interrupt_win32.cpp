// Ctrl-C and Ctrl-Break, and the console window closing, the user logging
// off or the system shutting down, end a run between two steps, not in the
// middle of one.  The console runs the handler on a thread of its own; a
// second Ctrl-C or Ctrl-Break ends the process at once.
#include <windows.h>

#include "interrupt.h"

namespace {

volatile LONG caught = 0;
void (*volatile lastWords)() = nullptr;

// What cmd's "if errorlevel 1" catches, as on POSIX systems for SIGINT.
constexpr int kInterruptedStatus = 130;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (InterlockedCompareExchange(&caught, static_cast<LONG>(event) + 1, 0) != 0) {
                if (lastWords != nullptr) lastWords();
                ExitProcess(kInterruptedStatus);
            }
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            InterlockedCompareExchange(&caught, static_cast<LONG>(event) + 1, 0);
            // The system ends the process as soon as this returns.  Meanwhile
            // the run finishes the page on its way, reports and exits, which
            // ends this thread too; the system's own time limit (some
            // seconds) bounds the wait.
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void interrupt_install(const char *) { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void interrupt_set_last_words(void (*fn)()) { lastWords = fn; }

int interrupt_pending() { return InterlockedCompareExchange(&caught, 0, 0) != 0; }

const char *interrupt_name() {
    switch (InterlockedCompareExchange(&caught, 0, 0) - 1) {
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "console closed";
        case CTRL_LOGOFF_EVENT:
            return "logoff";
        case CTRL_SHUTDOWN_EVENT:
            return "shutdown";
        default:
            return "Ctrl-C";
    }
}

int interrupt_exit_status() { return kInterruptedStatus; }
