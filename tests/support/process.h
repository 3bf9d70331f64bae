// Runs a program as a child process with a time bound, capturing its output;
// small file helpers for the tests that do.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// When a piece of the child's standard output arrived: seconds since the
// start, and where the piece begins in RunResult::out.
struct OutputPiece {
    double seconds;
    std::size_t offset;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when killed or not started
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;      // from the start until the child was seen to end
    double userSeconds = 0;  // the child's CPU time (not its children's)
    double systemSeconds = 0;
    std::vector<OutputPiece> outPieces;
};

// Something to do while the child runs: once its standard output first holds
// `trigger`, `action` is called with the child's process id (to signal it, or
// to start a second program beside it).
struct OutputHook {
    std::string trigger;
    std::function<void(int pid)> action;
};

// Runs argv[0] with the given arguments, in cwd when it is not empty, with
// standard input from /dev/null.  With stdoutGone its standard output is a
// pipe whose reader has gone (as under `| tee` once tee has died): nothing
// of it is collected, and a hook's trigger must be empty.  The child is killed (SIGKILL) when it runs
// longer than timeoutMs.  Output is collected until the child has exited, not
// until end of file: processes it starts may keep the pipes open.
RunResult runProcess(const std::vector<std::string> &argv, int timeoutMs, const std::string &cwd = "",
                     const OutputHook &hook = {}, bool stdoutGone = false);

// Runs argv[0] with a terminal (200 columns, 50 rows) as its standard output
// and error, standard input from /dev/null, in a session of its own; out holds
// what the terminal received.  Killed (SIGKILL) when it runs longer than
// timeoutMs.
RunResult runOnTerminal(const std::vector<std::string> &argv, int timeoutMs);

// A fresh directory /tmp/<prefix>-XXXXXX, removed with all it holds when the
// object goes.  path is empty when it could not be made.
struct TempDir {
    explicit TempDir(const std::string &prefix);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

std::string readFile(const std::string &path);
bool writeFile(const std::string &path, const std::string &data);

// The text with every elapsed time as chexflash-gang prints it (blanks, then
// "12.3s") replaced by "  Ts": no test can know the times.
std::string untimed(const std::string &text);
