// SIGINT, SIGTERM and SIGHUP end a run between two steps, not in the middle
// of one.
#include <signal.h>

#include "interrupt.h"

namespace {

volatile sig_atomic_t caught = 0;

// Only an assignment to a sig_atomic_t: safe in a signal handler.
void onSignal(int signo) {
    if (caught == 0) caught = signo;
}

}  // namespace

void interrupt_install() {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

int interrupt_pending() { return caught != 0; }

const char *interrupt_name() {
    switch (caught) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

int interrupt_exit_status() { return 128 + caught; }
