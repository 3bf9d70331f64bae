// The board's end of the serial line: a pseudo-terminal whose slave device
// is reached through a symlink, served by a poll loop.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "board.h"
#include "boardsim_options.h"

constexpr int BOARDSIM_EXIT_OK = 0;
constexpr int BOARDSIM_EXIT_ERROR = 1;
constexpr int BOARDSIM_EXIT_USAGE = 2;
constexpr int BOARDSIM_EXIT_VANISHED = 3;

struct pty_link {
  int master;
  int slave;  // kept open so the master never sees a hang-up
  char slave_name[128];
  char link_path[1024];
};

// Creates a pty with a raw slave side and points link_path at its slave
// (a stale symlink there is replaced; anything else is left alone and is
// an error).
bool pty_link_open(pty_link* link, const char* link_path, char* err, size_t err_len);
// Closes both sides and removes the symlink if it still points at us.
void pty_link_close(pty_link* link);

// The speed the host has set on the line in bits per second, read through
// the master side; 0 when it cannot be read.
uint32_t pty_line_speed(int master);

// Reads a flash image; a shorter file leaves the rest erased (0xFF).
bool flash_load(uint8_t* flash, const char* path, char* err, size_t err_len);
// Writes the whole flash through a temporary file and a rename, so the file
// at path is always complete.
bool flash_save(const uint8_t* flash, const char* path, char* err, size_t err_len);

// Serves the board until *stop becomes non-zero, or until the dialogue ends
// with "E" when opts->exit_on_end is set, or until the board vanishes.
// Prints the link path and a newline on ready_out once the line is ready.
// Returns the process exit code.
int boardsim_serve(board* b, const boardsim_options* opts, volatile std::sig_atomic_t* stop, FILE* ready_out);
