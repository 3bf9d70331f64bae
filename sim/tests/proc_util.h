// Talking to boardsim's link as the host would; boardsim and chexgen run as
// processes through the shared test support (process.h, boardsim_process.h).
// Every wait here has a time bound.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "process.h"
#include "pty.h"

constexpr int IO_TIMEOUT_MS = 5000;

inline int64_t ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t us_now() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Opens the board's link the way a host opens a serial port; set_raw false
// leaves the line settings as the board made them.
inline int open_link(const std::string &path, bool set_raw = true) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || !set_raw) return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

inline bool send_bytes(int fd, const std::string &s) { return writeAll(fd, s.data(), s.size(), IO_TIMEOUT_MS); }

// Reads until n bytes arrived, the line closed, or the time ran out.
inline std::string recv_bytes(int fd, size_t n, int timeout_ms = IO_TIMEOUT_MS) {
    const std::vector<unsigned char> got = readFor(fd, n, timeout_ms);
    return std::string(got.begin(), got.end());
}

// True once reading fd reports that the other side went away.
inline bool line_closed(int fd, int timeout_ms = IO_TIMEOUT_MS) {
    int64_t deadline = ms_now() + timeout_ms;
    while (ms_now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        char ch;
        ssize_t r = read(fd, &ch, 1);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

inline bool is_symlink(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A fresh folder for one test.
inline std::string make_temp_dir() {
    std::string tmpl = ::testing::TempDir() + "boardsim-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char *dir = mkdtemp(buf.data());
    return dir ? std::string(dir) : std::string();
}

// boardsim started on a link in a fresh folder; its ready line is the link.
inline Boardsim start_board(const std::vector<std::string> &extra) {
    return startBoardsim(BOARDSIM_EXE, make_temp_dir() + "/ttyBOARD", extra, IO_TIMEOUT_MS);
}
