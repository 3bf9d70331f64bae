// Serving the board on its pseudo-terminal: the poll loop that carries the
// bytes between the pty and the board, over the modelled line when asked.
#pragma once

#include <csignal>
#include <cstdio>

#include "board.h"
#include "boardsim_options.h"

constexpr int kBoardsimExitOk = 0;
constexpr int kBoardsimExitError = 1;
constexpr int kBoardsimExitUsage = 2;
constexpr int kBoardsimExitVanished = 3;

// Serves the board until *stop becomes non-zero, or until the dialogue ends
// with "E" when opts->exitOnEnd is set, or until the board vanishes.
// Prints the link path and a newline on readyOut once the line is ready.
// Returns the process exit code.
int boardsimServe(board_t *b, const boardsim_options_t *opts, volatile std::sig_atomic_t *stop, FILE *readyOut);
