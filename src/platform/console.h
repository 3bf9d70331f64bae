// Console set-up that differs between systems.
#pragma once

// Makes standard output carry exactly the bytes the program prints (no
// line-end translation), so every system shows the same text.
void console_init();

// True when standard output goes to a terminal.
bool console_stdout_is_terminal();
