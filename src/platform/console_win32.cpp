// Windows console set-up: standard output and standard error in binary mode.
//
// The program's lines already end in "\r\n" (a "\r" in the text and the "\n"
// that puts adds).  In the C runtime's default text mode every "\n" written
// becomes "\r\n", which would turn those line ends into "\r\r\n".  In binary
// mode the bytes reach the console, a pipe or a file exactly as they do on
// other systems; the console shows "\r\n" as a plain line end.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "console.h"

void console_init() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}
