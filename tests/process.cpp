/*
 * Runs a program in a forked child with its standard output and error on two pipes, drains both
 * with poll until each reaches end of file or the time bound passes, and then reaps the child. The
 * status stays -1 unless the child exited normally within the bound, and seconds counts from
 * before the fork to after the reaping.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

RunResult runProcess(const std::vector<std::string> &argv, int timeoutMs) {
    RunResult r;
    int outPipe[2], errPipe[2];
    // When a pipe cannot be made, nothing is run and the default result (status -1, not timed out)
    // comes back.
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails, so a missing program shows up as exit status 127.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never see end of file and every run would
    // last until the bound.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        // Recomputed on each pass so the whole run shares one bound: with 15000 ms and 12000 ms
        // already spent, poll waits at most 3000 ms.
        const int left = timeoutMs - static_cast<int>(elapsed);
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, left) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                // Zero or an error ends that stream; a descriptor of -1 makes poll skip the entry
                // from then on.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto &f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A killed or timed-out child keeps status -1.
    if (!r.timedOut && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}
