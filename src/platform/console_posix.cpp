#include "console.h"

#include <unistd.h>

void console_init() {}

bool console_stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }
