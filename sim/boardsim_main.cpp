// boardsim: a simulated ORVA Plinthex v3 on a pseudo-terminal.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "board.h"
#include "boardsim_options.h"
#include "pty_link.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  boardsim_options opts;
  char err[256];
  switch (boardsim_parse_args(argc, argv, &opts, err, sizeof err)) {
    case boardsim_args::help:
      std::fputs(BOARDSIM_USAGE, stdout);
      return BOARDSIM_EXIT_OK;
    case boardsim_args::error:
      std::fprintf(stderr, "boardsim: %s\n%s", err, BOARDSIM_USAGE);
      return BOARDSIM_EXIT_USAGE;
    case boardsim_args::ok:
      break;
  }

  // No SA_RESTART: a signal interrupts poll() and the loop sees the flag.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto b = std::make_unique<board>();
  board_init(b.get(), opts.mode, &opts.faults, opts.serial);
  if (opts.flash_in && !flash_load(b->flash, opts.flash_in, err, sizeof err)) {
    std::fprintf(stderr, "boardsim: %s\n", err);
    return BOARDSIM_EXIT_ERROR;
  }
  return boardsim_serve(b.get(), &opts, &g_stop, stdout);
}
