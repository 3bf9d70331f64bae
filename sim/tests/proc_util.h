// Running boardsim and chexgen as processes, and talking to a link as the
// host would. Every wait here has a time bound.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

constexpr int IO_TIMEOUT_MS = 5000;

inline int64_t ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t us_now() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct child_proc {
  pid_t pid = -1;
  int out_fd = -1;  // the child's stdout
};

inline child_proc spawn(const std::vector<std::string>& args) {
  child_proc c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out_fd = fds[0];
  return c;
}

// Reads one line from fd (without the newline); empty on time-out or EOF.
inline std::string read_line(int fd, int timeout_ms = IO_TIMEOUT_MS) {
  std::string line;
  int64_t deadline = ms_now() + timeout_ms;
  while (true) {
    int64_t left = deadline - ms_now();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char ch;
    ssize_t n = read(fd, &ch, 1);
    if (n <= 0) return "";
    if (ch == '\n') return line;
    line += ch;
  }
}

// Waits for the child to exit; returns its exit code, or -1 after killing
// it when it did not exit in time (or died by a signal).
inline int wait_exit(child_proc& c, int timeout_ms = IO_TIMEOUT_MS) {
  int64_t deadline = ms_now() + timeout_ms;
  int status = 0;
  while (waitpid(c.pid, &status, WNOHANG) == 0) {
    if (ms_now() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (c.out_fd >= 0) close(c.out_fd);
  c.out_fd = -1;
  c.pid = -1;
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs a command to its end; returns its exit code (-1 on time-out).
inline int run(const std::vector<std::string>& args) {
  child_proc c = spawn(args);
  if (c.pid < 0) return -1;
  return wait_exit(c);
}

// Opens the board's link the way a host opens a serial port; set_raw false
// leaves the line settings as the board made them.
inline int open_link(const std::string& path, bool set_raw = true) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 || !set_raw) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

inline bool send_bytes(int fd, const std::string& s) {
  size_t off = 0;
  int64_t deadline = ms_now() + IO_TIMEOUT_MS;
  while (off < s.size() && ms_now() < deadline) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 50);
    }
  }
  return off == s.size();
}

// Reads until n bytes arrived, the line closed, or the time ran out.
inline std::string recv_bytes(int fd, size_t n, int timeout_ms = IO_TIMEOUT_MS) {
  std::string got;
  int64_t deadline = ms_now() + timeout_ms;
  while (got.size() < n) {
    int64_t left = deadline - ms_now();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return got;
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

inline bool is_symlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline void write_file(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// A fresh folder for one test.
inline std::string make_temp_dir() {
  std::string tmpl = ::testing::TempDir() + "boardsim-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* dir = mkdtemp(buf.data());
  return dir ? std::string(dir) : std::string();
}

// boardsim started on a link in a fresh folder; ready is its ready line.
struct running_board {
  std::string dir;
  std::string link;
  child_proc proc;
  std::string ready;
};

inline running_board start_board(std::vector<std::string> extra) {
  running_board r;
  r.dir = make_temp_dir();
  r.link = r.dir + "/ttyBOARD";
  std::vector<std::string> args = {BOARDSIM_EXE, "--link", r.link};
  args.insert(args.end(), extra.begin(), extra.end());
  r.proc = spawn(args);
  if (r.proc.pid > 0) r.ready = read_line(r.proc.out_fd);
  return r;
}
