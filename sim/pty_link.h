// The board's end of the serial line: a pseudo-terminal whose slave device
// is reached through a symlink, served by a poll loop.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "board.h"
#include "boardsim_options.h"

constexpr int kBoardsimExitOk = 0;
constexpr int kBoardsimExitError = 1;
constexpr int kBoardsimExitUsage = 2;
constexpr int kBoardsimExitVanished = 3;

struct pty_link_t {
  int master;
  int slave;  // kept open so the master never sees a hang-up
  char slaveName[128];
  char linkPath[1024];
};

// Creates a pty with a raw slave side and points linkPath at its slave
// (a stale symlink there is replaced; anything else is left alone and is
// an error).
bool ptyLinkOpen(pty_link_t* link, const char* linkPath, char* err, size_t errLen);
// Closes both sides and removes the symlink if it still points at us.
void ptyLinkClose(pty_link_t* link);

// The speed the host has set on the line in bits per second, read through
// the master side; 0 when it cannot be read.
uint32_t ptyLineSpeed(int master);

// Reads a flash image; a shorter file leaves the rest erased (0xFF).
bool flashLoad(uint8_t* flash, const char* path, char* err, size_t errLen);
// Writes the whole flash through a temporary file and a rename, so the file
// at path is always complete.
bool flashSave(const uint8_t* flash, const char* path, char* err, size_t errLen);

// Serves the board until *stop becomes non-zero, or until the dialogue ends
// with "E" when opts->exitOnEnd is set, or until the board vanishes.
// Prints the link path and a newline on readyOut once the line is ready.
// Returns the process exit code.
int boardsimServe(board_t* b, const boardsim_options_t* opts, volatile std::sig_atomic_t* stop, FILE* readyOut);
