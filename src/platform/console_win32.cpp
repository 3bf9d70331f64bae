// Windows C runtime set-up: every stream in binary mode.
//
// The program's lines already end in "\r\n" (a "\r" in the text and the "\n"
// that puts adds).  In the C runtime's default text mode every "\n" written
// becomes "\r\n", which would turn those line ends into "\r\r\n"; in binary
// mode the bytes reach the console, a pipe or a file exactly as they do on
// other systems, and the console shows "\r\n" and a lone "\n" as line ends.
//
// Files the program opens later take the default mode too: a text-mode read
// would end at the first Ctrl-Z (0x1A) byte and drop the "\r" of "\r\n", so
// a chex file would not read as the same bytes as elsewhere.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

void console_init() {
    _fmode = _O_BINARY;
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // An image read from standard input reads as the same bytes as its file.
    _setmode(_fileno(stdin), _O_BINARY);
}

bool console_stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

bool console_can_redraw() {
    if (!console_stdout_is_terminal()) return false;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    return SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int console_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// Redirected from NUL, standard input is a character device as a console is:
// only a console has a console mode.
bool console_stdin_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// Only a pipe can keep a reader waiting; a file or NUL reads at once.
bool console_stdin_wait(int timeout_ms) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (GetFileType(in) != FILE_TYPE_PIPE) return true;
    for (int waited = 0;; waited += 10) {
        DWORD waiting = 0;
        // A pipe whose writer has gone has ended: the read that follows tells.
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) return true;
        if (waited >= timeout_ms) return false;
        Sleep(10);
    }
}

int console_rows() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Bottom - info.srWindow.Top + 1;
}

// The console sends no signal on a resize: the size is compared with the one
// seen last time.
namespace {
int seenColumns = -1, seenRows = -1;
}

void console_watch_resize() {
    seenColumns = console_columns();
    seenRows = console_rows();
}

bool console_take_resize() {
    const int columns = console_columns(), rows = console_rows();
    if (seenColumns < 0 || (columns == seenColumns && rows == seenRows)) return false;
    seenColumns = columns;
    seenRows = rows;
    return true;
}
