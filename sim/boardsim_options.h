// Command line of the boardsim executable.
#pragma once

#include <cstddef>

#include "board.h"

struct boardsim_options {
  const char* link_path = nullptr;
  const char* flash_in = nullptr;
  const char* flash_out = nullptr;
  const char* log_path = nullptr;
  bool exit_on_end = false;
  board_mode mode = board_mode::tarvelin;
  char serial[BOARD_SERIAL_LEN] = {'P', 'X', '3', '-', '0', '0', '0', '1', '2', '3', '4', '5'};
  board_faults faults;
  // The line: with `line`, bytes cross it at the speed the host set on the
  // port, behind deep FIFOs; busy_ms is the time the board takes to erase or
  // program a page before it answers; a non-zero board_speed is the board's
  // own fixed speed (see line_uart_receive() for what a mismatch does).
  bool line = false;
  uint32_t busy_ms = 0;
  uint32_t board_speed = 0;
  // A USB adapter at the host's end: the board's answers reach the host
  // when its latency timer of rx_latency_ms runs out (0: no adapter).
  uint32_t rx_latency_ms = 0;
};

enum class boardsim_args { ok, help, error };

// Fills opts from argv (argv[0] is skipped). On error, err holds a message.
boardsim_args boardsim_parse_args(int argc, char** argv, boardsim_options* opts, char* err, size_t err_len);

extern const char BOARDSIM_USAGE[];
