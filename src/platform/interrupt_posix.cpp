// SIGINT, SIGTERM and SIGHUP end a run between two steps, not in the middle
// of one.  They are installed without SA_RESTART, so that a blocking call
// (opening a FIFO, reading a file) returns with EINTR, and every wait of the
// serial link ends as soon as one is pending.  A second SIGINT or SIGTERM
// ends the process at once.
#include "interrupt_posix.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "interrupt.h"

namespace {

volatile sig_atomic_t caught = 0;
void (*volatile lastWords)() = nullptr;

// "PROGRAM: interrupted again: ended at once\n", made when the handlers are
// installed: the handler only writes it.
char endedAtOnce[160];
int endedAtOnceLength = 0;

// Only an assignment to a sig_atomic_t, or calls that are safe in a signal
// handler on the way out.
void onSignal(int signo) {
    if (caught != 0 && signo != SIGHUP) {
        if (lastWords != nullptr) lastWords();
        const ssize_t ignored = write(STDERR_FILENO, endedAtOnce, static_cast<size_t>(endedAtOnceLength));
        (void)ignored;
        _exit(128 + signo);
    }
    if (caught == 0) caught = signo;
}

}  // namespace

void interrupt_install(const char *program) {
    const int n = std::snprintf(endedAtOnce, sizeof endedAtOnce, "%s: interrupted again: ended at once\n", program);
    endedAtOnceLength = n < 0                                      ? 0
                        : n < static_cast<int>(sizeof endedAtOnce) ? n
                                                                   : static_cast<int>(sizeof endedAtOnce) - 1;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    // One handler at a time: a second signal is handled after the first.
    interrupt_signals(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A reader of standard output that has gone (a pipe into tee, ended by the
    // same Ctrl-C) must not end the run in the middle of a page: the failed
    // write is only lost output.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void interrupt_set_last_words(void (*fn)()) { lastWords = fn; }

int interrupt_pending() { return caught != 0; }

const char *interrupt_name() {
    switch (caught) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

int interrupt_exit_status() { return 128 + caught; }

void interrupt_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}
