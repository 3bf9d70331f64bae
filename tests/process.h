// Runs a program as a child process with a time bound, capturing its output.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int status = -1;        // exit status, or -1 when killed or not started
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs argv[0] with the given arguments.  The child is killed (SIGKILL) when
// it runs longer than timeoutMs.
RunResult runProcess(const std::vector<std::string> &argv, int timeoutMs);
