// boardsim: a simulated ORVA Plinthex v3 on a pseudo-terminal.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "board.h"
#include "board_serve.h"
#include "boardsim_options.h"
#include "flash_file.h"

namespace {

// Set from the signal handler and read by the serve loop through the stop pointer; volatile
// sig_atomic_t makes that store from a handler well defined.
volatile std::sig_atomic_t gStop = 0;

// Only stores the flag; the loop finishes its current pass and returns normally, so the flash is
// still saved at exit.
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char **argv) {
    boardsim_options_t opts;
    char err[256];
    switch (boardsimParseArgs(argc, argv, &opts, err, sizeof err)) {
        case boardsim_args_t::help:
            std::fputs(kBoardsimUsage, stdout);
            return kBoardsimExitOk;
        case boardsim_args_t::error:
            std::fprintf(stderr, "boardsim: %s\n%s", err, kBoardsimUsage);
            return kBoardsimExitUsage;
        case boardsim_args_t::ok:
            break;
    }

    // No SA_RESTART: a signal interrupts poll() and the loop sees the flag.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // board_t holds the whole 131072-byte flash, so it lives on the heap rather than the stack.
    auto b = std::make_unique<board_t>();
    boardInit(b.get(), opts.mode, &opts.faults, opts.serial);
    // Loaded after boardInit, so the file's bytes replace the erased flash; a failure exits before
    // any pty is opened.
    if (opts.flashIn && !flashLoad(b->flash, opts.flashIn, err, sizeof err)) {
        std::fprintf(stderr, "boardsim: %s\n", err);
        return kBoardsimExitError;
    }
    return boardsimServe(b.get(), &opts, &gStop, stdout);
}
