// Running chexflash.exe under wine: the wine prefix of one test run, programs
// run as processes with a time bound, and the simulated board in the
// background.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Outcome {
    int status = -1;  // exit status; -1 when killed, timed out or not started
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs argv in the directory cwd with standard input from /dev/null.  The
// process is killed when it runs longer than timeoutMs.  Output is collected until the process has exited, not until
// end of file: helpers that wine starts may keep the pipes open.
Outcome runBounded(const std::vector<std::string> &argv, const std::string &cwd, int timeoutMs);

// A background process whose standard output is read line by line and whose
// standard error goes to a file.
class Background {
public:
    Background() = default;
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background();

    bool start(const std::vector<std::string> &argv, const std::string &errPath);
    // One line of standard output without its newline; empty on time-out or
    // end of file.
    std::string readLine(int timeoutMs);
    // Sends SIGTERM, waits at most timeoutMs, then kills.  The exit status,
    // or -1 when the process had to be killed or died from a signal.
    int stop(int timeoutMs);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A fresh wine prefix for the whole run, with its own wineserver.
class WinePrefix {
public:
    // Finds wine, makes a temporary prefix and initialises it.  On failure,
    // *why says what went wrong.
    bool create(std::string *why);
    // Stops the wineserver and removes the prefix.
    void destroy();

    // Makes COMn of the prefix the device `target` (a symlink in dosdevices).
    bool linkCom(int n, const std::string &target, std::string *why) const;
    // The command line that runs a Windows program.
    std::vector<std::string> command(const std::string &exe, const std::vector<std::string> &args) const;

    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string wine_;
    std::string wineserver_;
};

std::string readFile(const std::string &path);
bool writeFile(const std::string &path, const std::string &data);
// Replaces every occurrence of `from` with `to`.
std::string replaceAll(std::string text, const std::string &from, const std::string &to);
