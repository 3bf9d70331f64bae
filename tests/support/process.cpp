/*
 * Runs a program as a child process for the tests and collects what it writes. runProcess reads
 * stdout and stderr through nonblocking pipes in a poll loop, timestamps each stdout chunk, kills
 * the child at the timeout, and can call a hook once a trigger text appears. runOnTerminal runs
 * the program on a pseudo-terminal instead, so it sees a terminal. TempDir, readFile and writeFile
 * help with files, and untimed masks printed durations so outputs can be compared.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string *into) {
    // Needs a nonblocking descriptor, which runProcess sets, or it would wait at the first empty
    // read.
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0;  // 0: end of file; EAGAIN: nothing more for now
    }
}

}  // namespace

// Returns a default RunResult if a pipe or fork fails. Exit code 126 marks a setup failure in the
// child and 127 a failed execv.
RunResult runProcess(const std::vector<std::string> &argv, int timeoutMs, const std::string &cwd,
                     const OutputHook &hook, bool stdoutGone) {
    RunResult r;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; the copies dup2 makes on 0, 1 and
    // 2 do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    // With stdoutGone the read end is closed at once, so the child's writes to stdout find no
    // reader.
    if (stdoutGone) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }
    if (pid < 0) {
        if (outPipe[0] >= 0) close(outPipe[0]);
        close(errPipe[0]);
        return r;
    }
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    int status = 0;
    rusage usage{};
    bool exited = false;
    // Without an action there is no hook, so it counts as already fired.
    bool hooked = !hook.action;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const int outFd = outPipe[0];
    for (;;) {
        // wait4 also collects the child's resource usage, read below as user and system seconds.
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            exited = true;
            break;
        }
        // Timeout is measured from just before fork, and the child is killed when it runs out.
        const long long left = timeoutMs - msSince(start);
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        // With both pipes at their end only the exit is awaited: look often,
        // so that the time measured is the child's.
        const int step = fds[0].fd < 0 && fds[1].fd < 0 ? 1 : 20;
        // poll ignores descriptors set to -1, so closed pipes drop out of the wait.
        poll(fds, 2, static_cast<int>(left < step ? left : step));
        for (auto &f : fds) {
            if (f.fd < 0) continue;
            const size_t before = r.out.size();
            const bool open = drain(f.fd, f.fd == outFd ? &r.out : &r.err);
            // Each chunk of stdout records when it arrived and where it begins in out.
            if (f.fd == outFd && r.out.size() > before) r.outPieces.push_back({secondsSince(start), before});
            if (!open) f.fd = -1;
        }
        // The hook fires once, the first time the trigger appears anywhere in the collected
        // stdout.
        if (!hooked && r.out.find(hook.trigger) != std::string::npos) {
            hooked = true;
            hook.action(pid);
        }
    }
    r.seconds = secondsSince(start);
    // Whatever the process wrote before it ended is in the pipes now.
    if (outPipe[0] >= 0) {
        const size_t before = r.out.size();
        drain(outPipe[0], &r.out);
        if (r.out.size() > before) r.outPieces.push_back({secondsSince(start), before});
        close(outPipe[0]);
    }
    drain(errPipe[0], &r.err);
    close(errPipe[0]);
    r.userSeconds = seconds(usage.ru_utime);
    r.systemSeconds = seconds(usage.ru_stime);
    // A killed or signalled child leaves status at RunResult's default.
    if (exited && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// The child starts a session and opens the slave, which gives it a controlling terminal; 0 stays
// /dev/null and 1 and 2 go to the terminal, sized 200 by 50.
RunResult runOnTerminal(const std::vector<std::string> &argv, int timeoutMs) {
    RunResult r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    const std::string slave = ptsname(master);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int s = open(slave.c_str(), O_RDWR);
        const int in = open("/dev/null", O_RDONLY);
        winsize ws = {};
        ws.ws_col = 200;
        ws.ws_row = 50;
        if (s < 0 || in < 0 || ioctl(s, TIOCSWINSZ, &ws) != 0 || dup2(in, 0) < 0 || dup2(s, 1) < 0 || dup2(s, 2) < 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool exited = false;
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) r.out.append(buf, static_cast<size_t>(n));
            // After the child has exited, a read with nothing left ends the loop.
            if (n <= 0 && exited) break;
        } else if (exited) {
            break;
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        // Bounded also once it has ended: something it left behind may keep
        // writing to the terminal.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
            r.timedOut = !exited;
            if (!exited) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            break;
        }
    }
    close(master);
    if (exited && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// path stays empty when mkdtemp fails, and the destructor then does nothing.
TempDir::TempDir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removal errors are ignored.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// A missing file yields an empty string.
std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool writeFile(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return static_cast<bool>(f);
}

// Replaces each run of spaces, digits, a dot, one digit and "s" with "  Ts". Example: "done 12.5s"
// becomes "done  Ts", while "1.25s" is kept, since only one digit after the dot is matched.
std::string untimed(const std::string &text) {
    const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        size_t k = j;
        while (digit(k)) ++k;
        if (j > i && k > j && k + 2 < text.size() && text[k] == '.' && digit(k + 1) && text[k + 2] == 's') {
            out += "  Ts";
            i = k + 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}
