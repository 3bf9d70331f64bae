#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"

namespace {

volatile sig_atomic_t resized = 0;

void onResize(int) { resized = 1; }

}  // namespace

void console_init() {}

bool console_stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool console_can_redraw() { return console_stdout_is_terminal(); }

int console_columns() {
    winsize ws = {};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

bool console_stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }

bool console_stdin_wait(int timeout_ms) {
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    // A closed or ended input counts: the read that follows tells.
    return poll(&p, 1, timeout_ms) > 0;
}

int console_rows() {
    winsize ws = {};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_row : 0;
}

void console_watch_resize() {
    struct sigaction sa = {};
    sa.sa_handler = onResize;
    sigemptyset(&sa.sa_mask);
    // Restarted: a resize is no reason for a read or a wait to end early.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

bool console_take_resize() {
    if (resized == 0) return false;
    resized = 0;
    return true;
}
