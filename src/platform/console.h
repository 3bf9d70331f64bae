// Console set-up that differs between systems.
#pragma once

// Makes standard output carry exactly the bytes the program prints (no
// line-end translation), so every system shows the same text.
void console_init();

// True when standard output goes to a terminal.
bool console_stdout_is_terminal();

// True when standard output is a terminal that takes the cursor controls a
// table redrawn in place needs (on Windows, once they are turned on).
bool console_can_redraw();
// The terminal's width in columns, or 0 when unknown.
int console_columns();

// True when standard input is a terminal (a console on Windows), where a
// person types rather than a file or a program feeds it.
bool console_stdin_is_terminal();
// Waits at most timeout_ms for standard input to have something to read, or
// to have ended.  False when nothing came in that time (or a signal cut the
// wait short).
bool console_stdin_wait(int timeout_ms);
// The terminal's height in rows, or 0 when unknown.
int console_rows();
// From now on, a change of the terminal's size is noted (SIGWINCH on POSIX
// systems); console_take_resize tells, once, that one came.
void console_watch_resize();
bool console_take_resize();
