// Command line of the boardsim executable.
#pragma once

#include <cstddef>

#include "board.h"

struct boardsim_options_t {
    const char *linkPath = nullptr;
    const char *flashIn = nullptr;
    const char *flashOut = nullptr;
    const char *logPath = nullptr;
    bool exitOnEnd = false;
    board_mode_t mode = board_mode_t::tarvelin;
    char serial[kBoardSerialLen] = {'P', 'X', '3', '-', '0', '0', '0', '1', '2', '3', '4', '5'};
    board_faults_t faults;
    // The line: with `line`, bytes cross it at the speed the host set on the
    // port, behind deep FIFOs; busyMs is the time the board takes to erase or
    // program a page before it answers; a non-zero boardSpeed is the board's
    // own fixed speed (see lineUartReceive() for what a mismatch does).
    bool line = false;
    uint32_t busyMs = 0;
    uint32_t boardSpeed = 0;
    // A USB adapter at the host's end: the board's answers reach the host
    // when its latency timer of rxLatencyMs runs out (0: no adapter).
    uint32_t rxLatencyMs = 0;
};

enum class boardsim_args_t { ok, help, error };

// Fills opts from argv (argv[0] is skipped). On error, err holds a message.
boardsim_args_t boardsimParseArgs(int argc, char **argv, boardsim_options_t *opts, char *err, size_t errLen);

extern const char kBoardsimUsage[];
