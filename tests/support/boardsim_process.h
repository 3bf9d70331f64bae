// Starts the simulated board as a child process serving a pty link.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Boardsim {
    pid_t pid = -1;
    std::string link;   // the path chexflash opens
    std::string ready;  // the line the board printed when ready, without its newline
};

// Starts boardsim --link <link> with the extra arguments and waits (at most
// timeoutMs) for its ready line.  Its standard error goes to errPath when one
// is given.  pid is -1 when it did not come up.
Boardsim startBoardsim(const std::string &exe, const std::string &link, const std::vector<std::string> &args,
                       int timeoutMs = 5000, const std::string &errPath = "");
// Stops it with SIGTERM (SIGKILL after timeoutMs) and returns its exit status
// (-1 when killed by a signal).
int stopBoardsim(Boardsim &b, int timeoutMs = 3000);
// Waits for it to exit by itself; -1 on time-out or signal.
int waitBoardsim(Boardsim &b, int timeoutMs);
