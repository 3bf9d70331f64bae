#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"

void console_init() {}

bool console_stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool console_can_redraw() { return console_stdout_is_terminal(); }

int console_columns() {
    winsize ws = {};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}
