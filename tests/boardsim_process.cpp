/*
 * Starts a simulator process and holds it until it is ready, then lets the test wait for it or
 * stop it. startBoardsim runs exe with "--link", link and args, its standard output piped back,
 * and returns once the child has printed one full line (kept in ready) or timeoutMs has passed.
 * waitBoardsim and stopBoardsim clear pid once the child is reaped, so a later call on the same
 * Boardsim returns -1 at once.
 */
#include "boardsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

Boardsim startBoardsim(const std::string &exe, const std::string &link, const std::vector<std::string> &args,
                       int timeoutMs) {
    Boardsim b;
    b.link = link;
    int out[2];
    if (pipe(out) != 0) return b;
    const pid_t pid = fork();
    // The child's standard output becomes the pipe so the parent can read its ready line; if execv
    // fails, it exits with 127.
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> all = {exe, "--link", link};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    b.pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads until a newline arrives; ready may hold bytes past the first line.
    while (b.ready.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        b.ready.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // A child with no full line by the deadline, or one that closed its output, is stopped and
    // left with pid -1.
    if (b.ready.find('\n') == std::string::npos) {
        stopBoardsim(b, 500);
        b.pid = -1;
    }
    return b;
}

int waitBoardsim(Boardsim &b, int timeoutMs) {
    if (b.pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // Polls every 5 ms: the exit code, or -1 for a signal death or a child still running at the
    // deadline (its pid is kept then).
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = waitpid(b.pid, &status, WNOHANG);
        if (r == b.pid) {
            b.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int stopBoardsim(Boardsim &b, int timeoutMs) {
    if (b.pid < 0) return -1;
    kill(b.pid, SIGTERM);
    // The pid is copied first because waitBoardsim sets b.pid to -1 when it reaps the child.
    const pid_t pid = b.pid;
    const int status = waitBoardsim(b, timeoutMs);
    // The child outlived SIGTERM for timeoutMs, so it is killed and reaped with a blocking wait.
    if (b.pid >= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        b.pid = -1;
    }
    return status;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}
