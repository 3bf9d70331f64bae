/*
 * Launches the simulated board with --link and the extra arguments, and treats the first line it
 * prints on standard output as its ready signal. When that line does not arrive in time,
 * startBoardsim stops the child and leaves pid -1. stopBoardsim sends SIGTERM, lets waitBoardsim
 * poll for the exit, and falls back to SIGKILL. Both set pid to -1 once the child is reaped, so a
 * second stop returns -1 at once.
 */
#include "boardsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

Boardsim startBoardsim(const std::string &exe, const std::string &link, const std::vector<std::string> &args,
                       int timeoutMs, const std::string &errPath) {
    Boardsim b;
    b.link = link;
    int out[2];
    // Close-on-exec keeps stray copies out of the board; dup2 clears the flag, so its standard
    // output stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return b;
    std::vector<std::string> all = {exe, "--link", link};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        // Exit status 126 marks a failed redirection, apart from 127 for a failed exec.
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
        if (!errPath.empty()) {
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || dup2(err, 2) < 0) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return b;
    }
    b.pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // All reads share one deadline; end of file (a board that exited) also ends the wait.
    while (b.ready.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        b.ready.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const auto newline = b.ready.find('\n');
    if (newline == std::string::npos) {
        stopBoardsim(b, 500);
        b.pid = -1;
    } else {
        // Only the text before the first newline is kept as the ready line.
        b.ready.erase(newline);
    }
    return b;
}

int waitBoardsim(Boardsim &b, int timeoutMs) {
    if (b.pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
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
    // Saved because waitBoardsim resets b.pid when it reaps the child.
    const pid_t pid = b.pid;
    const int status = waitBoardsim(b, timeoutMs);
    // A pid still set means the board outlived its SIGTERM window.
    if (b.pid >= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        b.pid = -1;
    }
    return status;
}
