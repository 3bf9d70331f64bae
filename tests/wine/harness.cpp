#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::vector<char *> cArgs(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string *into) {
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

// The first of the candidates that is an executable file, searched in PATH
// when it has no slash.
std::string findProgram(const std::vector<std::string> &candidates) {
    for (const auto &c : candidates) {
        if (c.find('/') != std::string::npos) {
            if (access(c.c_str(), X_OK) == 0) return c;
            continue;
        }
        const char *path = std::getenv("PATH");
        std::stringstream dirs(path != nullptr ? path : "");
        std::string d;
        while (std::getline(dirs, d, ':')) {
            const std::string p = (d.empty() ? "." : d) + "/" + c;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
    }
    return "";
}

}  // namespace

Outcome runBounded(const std::vector<std::string> &argv, const std::string &cwd, int timeoutMs) {
    Outcome r;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    auto args = cArgs(argv);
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
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return r;
    }
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    int status = 0;
    bool exited = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    while (!exited) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        const long long left = timeoutMs - msSince(start);
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        poll(fds, 2, static_cast<int>(left < 20 ? left : 20));
        for (auto &f : fds) {
            if (f.fd >= 0 && !drain(f.fd, f.fd == outPipe[0] ? &r.out : &r.err)) f.fd = -1;
        }
    }
    // Whatever the process wrote before it ended is in the pipes now.
    drain(outPipe[0], &r.out);
    drain(errPipe[0], &r.err);
    close(outPipe[0]);
    close(errPipe[0]);
    r.seconds = static_cast<double>(msSince(start)) / 1000.0;
    if (exited && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

Background::~Background() {
    if (pid_ > 0) stop(2000);
}

bool Background::start(const std::vector<std::string> &argv, const std::string &errPath) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
    auto args = cArgs(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(err, 2) < 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(outPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        return false;
    }
    pid_ = pid;
    out_ = outPipe[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    return true;
}

std::string Background::readLine(int timeoutMs) {
    const auto start = Clock::now();
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const long long left = timeoutMs - msSince(start);
        if (out_ < 0 || left <= 0) return "";
        pollfd p = {out_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
        if (!drain(out_, &pending_)) {
            close(out_);
            out_ = -1;
        }
    }
}

int Background::stop(int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto start = Clock::now();
    int status = 0;
    bool done = false;
    while (!(done = waitpid(pid_, &status, WNOHANG) == pid_) && msSince(start) < timeoutMs) usleep(5000);
    if (!done) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WinePrefix::create(std::string *why) {
    const char *wine = std::getenv("CHEXFLASH_WINE");
    const char *server = std::getenv("CHEXFLASH_WINESERVER");
    // Debian's wine64 package alone brings only the loader and server below
    // /usr/lib/wine; the wine package adds the wrappers in /usr/bin.
    wine_ = wine != nullptr && *wine ? std::string(wine) : findProgram({"wine64", "/usr/lib/wine/wine64", "wine"});
    wineserver_ = server != nullptr && *server
                      ? std::string(server)
                      : findProgram({"wineserver", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"});
    if (wine_.empty() || wineserver_.empty()) {
        *why = "wine not found (wine64 / wineserver)";
        return false;
    }

    std::string tmpl = (fs::temp_directory_path() / "chexflash-wine.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        *why = "cannot make a temporary directory: " + std::string(std::strerror(errno));
        return false;
    }
    dir_ = tmpl;
    // The prefix itself is a subdirectory, so the server's log sits beside it.
    const std::string prefix = dir_ + "/prefix";
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINESERVER", wineserver_.c_str(), 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEARCH", "win64", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    // A server started here, with its own log: a server started on demand
    // would inherit the output pipes of the first program run.  It stays up
    // for 60 s after the last program ends, so it outlives the pauses
    // between cases and still goes away should this process be killed.
    std::error_code ec;
    fs::create_directory(prefix, ec);
    const Outcome started = runBounded(
        {"/bin/sh", "-c", "exec \"$0\" -p60 >\"$1\" 2>&1", wineserver_, dir_ + "/wineserver.log"}, dir_, 30000);
    if (started.status != 0) {
        *why = "wineserver -p failed: " + readFile(dir_ + "/wineserver.log");
        return false;
    }
    const Outcome boot = runBounded({wine_, "wineboot", "-i"}, dir_, 300000);
    if (boot.status != 0 || !fs::is_directory(prefix + "/dosdevices")) {
        *why = "wineboot -i failed (status " + std::to_string(boot.status) + (boot.timedOut ? ", timed out" : "") +
               "): " + boot.err;
        return false;
    }
    return true;
}

void WinePrefix::destroy() {
    if (dir_.empty()) return;
    if (!wineserver_.empty()) {
        runBounded({wineserver_, "-k"}, dir_, 30000);
        runBounded({wineserver_, "-w"}, dir_, 30000);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
}

bool WinePrefix::linkCom(int n, const std::string &target, std::string *why) const {
    const std::string link = dir_ + "/prefix/dosdevices/com" + std::to_string(n);
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) {
        *why = "cannot link " + link + ": " + ec.message();
        return false;
    }
    return true;
}

std::vector<std::string> WinePrefix::command(const std::string &exe, const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {wine_, exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool writeFile(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return static_cast<bool>(f);
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}
