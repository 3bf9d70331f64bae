// Opening the port, the flood test, and the run once the port is open.
#pragma once

#include "flasher_options.h"

// 1 when the port is open at the requested speed, -1 when it cannot be
// opened, -2 when the speed cannot be set.
int init_serialPort(const rs232_t *r);
[[noreturn]] void serialFlood();
// The run once the port is open: detects and reports the board, enters its
// bootloader and runs the write or verify pass, then closes the dialogue
// with "E".  Returns the exit status; bin_name goes into the usage text of an
// unknown command word.
int dispatchCommand(const char *bin_name);
