#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "wire_log.h"

namespace {

constexpr int POLL_SLICE_MS = 200;
constexpr int WRITE_TIMEOUT_MS = 2000;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Sleeps ms milliseconds in short slices, giving up early on a stop request.
void delay_ms(uint32_t ms, volatile std::sig_atomic_t* stop) {
  int64_t end = now_ms() + ms;
  for (int64_t left = ms; left > 0 && !*stop; left = end - now_ms()) {
    poll(nullptr, 0, static_cast<int>(left < POLL_SLICE_MS ? left : POLL_SLICE_MS));
  }
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  int64_t deadline = now_ms() + WRITE_TIMEOUT_MS;
  size_t off = 0;
  while (off < n) {
    ssize_t w = write(fd, data + off, n - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left < POLL_SLICE_MS ? left : POLL_SLICE_MS));
  }
  return true;
}

int serve_loop(board* b, const boardsim_options* o, pty_link* link, wire_log* log,
               volatile std::sig_atomic_t* stop) {
  uint8_t buf[512];
  board_out out{};
  char err[256];
  uint32_t ends_seen = b->ends;
  while (!*stop) {
    pollfd p{link->master, POLLIN, 0};
    int r = poll(&p, 1, POLL_SLICE_MS);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "boardsim: poll: %s\n", std::strerror(errno));
      return BOARDSIM_EXIT_ERROR;
    }
    if (r == 0) continue;
    if (!(p.revents & POLLIN)) {
      // Hang-up without data: not expected while our slave fd is open,
      // but never spin on it.
      delay_ms(50, stop);
      continue;
    }
    ssize_t n = read(link->master, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EIO) {
        delay_ms(50, stop);
        continue;
      }
      std::fprintf(stderr, "boardsim: read: %s\n", std::strerror(errno));
      return BOARDSIM_EXIT_ERROR;
    }
    for (ssize_t i = 0; i < n; i++) {
      wire_log_bytes(log, '>', &buf[i], 1);
      out.len = 0;
      board_feed(b, buf[i], &out);
      if (b->vanished) return BOARDSIM_EXIT_VANISHED;
      if (out.len > 0) {
        if (b->faults.reply_delay_ms) delay_ms(b->faults.reply_delay_ms, stop);
        wire_log_bytes(log, '<', out.data, out.len);
        if (!write_all(link->master, out.data, out.len)) {
          std::fprintf(stderr, "boardsim: reply of %zu bytes not delivered\n", out.len);
        }
      }
      if (b->flash_changed && o->flash_out) {
        // Saved right after the reply, so that the host's read time-out is
        // not spent on the file, and before the next host byte is handled:
        // whoever sees the board answer its next command finds the page in
        // the file.
        b->flash_changed = false;
        if (!flash_save(b->flash, o->flash_out, err, sizeof err)) std::fprintf(stderr, "boardsim: %s\n", err);
      }
      if (b->ends != ends_seen) {
        ends_seen = b->ends;
        if (o->exit_on_end) return BOARDSIM_EXIT_OK;
      }
    }
    wire_log_flush(log);
  }
  return BOARDSIM_EXIT_OK;
}

}  // namespace

bool pty_link_open(pty_link* link, const char* link_path, char* err, size_t err_len) {
  link->master = -1;
  link->slave = -1;
  link->slave_name[0] = '\0';
  link->link_path[0] = '\0';
  if (std::strlen(link_path) >= sizeof link->link_path) {
    std::snprintf(err, err_len, "link path too long");
    return false;
  }
  auto fail = [&](const char* what) {
    std::snprintf(err, err_len, "%s: %s", what, std::strerror(errno));
    if (link->slave >= 0) close(link->slave);
    if (link->master >= 0) close(link->master);
    link->master = link->slave = -1;
    return false;
  };
  link->master = posix_openpt(O_RDWR | O_NOCTTY);
  if (link->master < 0) return fail("posix_openpt");
  if (grantpt(link->master) != 0) return fail("grantpt");
  if (unlockpt(link->master) != 0) return fail("unlockpt");
  const char* name = ptsname(link->master);
  if (!name || std::strlen(name) >= sizeof link->slave_name) return fail("ptsname");
  std::snprintf(link->slave_name, sizeof link->slave_name, "%s", name);
  link->slave = open(link->slave_name, O_RDWR | O_NOCTTY);
  if (link->slave < 0) return fail("open slave");
  if (!make_raw(link->slave)) return fail("tcsetattr");
  int fl = fcntl(link->master, F_GETFL);
  if (fl < 0 || fcntl(link->master, F_SETFL, fl | O_NONBLOCK) != 0) return fail("fcntl");
  fcntl(link->master, F_SETFD, FD_CLOEXEC);
  fcntl(link->slave, F_SETFD, FD_CLOEXEC);

  struct stat st{};
  if (lstat(link_path, &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      errno = EEXIST;
      return fail(link_path);
    }
    if (unlink(link_path) != 0) return fail(link_path);
  }
  if (symlink(link->slave_name, link_path) != 0) return fail(link_path);
  std::snprintf(link->link_path, sizeof link->link_path, "%s", link_path);
  return true;
}

void pty_link_close(pty_link* link) {
  if (link->link_path[0]) {
    char target[sizeof link->slave_name];
    ssize_t n = readlink(link->link_path, target, sizeof target - 1);
    if (n >= 0) {
      target[n] = '\0';
      if (std::strcmp(target, link->slave_name) == 0) unlink(link->link_path);
    }
    link->link_path[0] = '\0';
  }
  if (link->master >= 0) close(link->master);
  if (link->slave >= 0) close(link->slave);
  link->master = link->slave = -1;
}

bool flash_load(uint8_t* flash, const char* path, char* err, size_t err_len) {
  std::memset(flash, 0xFF, BOARD_FLASH_SIZE);
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::snprintf(err, err_len, "%s: %s", path, std::strerror(errno));
    return false;
  }
  size_t n = std::fread(flash, 1, BOARD_FLASH_SIZE, f);
  bool bad = std::ferror(f) != 0;
  bool longer = std::fgetc(f) != EOF;
  std::fclose(f);
  if (bad || longer) {
    std::snprintf(err, err_len, "%s: %s", path, bad ? "read error" : "larger than 131072 bytes");
    return false;
  }
  (void)n;
  return true;
}

bool flash_save(const uint8_t* flash, const char* path, char* err, size_t err_len) {
  char tmp[1100];
  if (std::snprintf(tmp, sizeof tmp, "%s.part", path) >= static_cast<int>(sizeof tmp)) {
    std::snprintf(err, err_len, "%s: path too long", path);
    return false;
  }
  FILE* f = std::fopen(tmp, "wb");
  if (!f) {
    std::snprintf(err, err_len, "%s: %s", tmp, std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(flash, 1, BOARD_FLASH_SIZE, f) == BOARD_FLASH_SIZE;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp, path) != 0) {
    std::snprintf(err, err_len, "%s: %s", path, ok ? std::strerror(errno) : "write error");
    std::remove(tmp);
    return false;
  }
  return true;
}

int boardsim_serve(board* b, const boardsim_options* o, volatile std::sig_atomic_t* stop, FILE* ready_out) {
  char err[512];
  FILE* logf = nullptr;
  if (o->log_path) {
    logf = std::fopen(o->log_path, "w");
    if (!logf) {
      std::fprintf(stderr, "boardsim: %s: %s\n", o->log_path, std::strerror(errno));
      return BOARDSIM_EXIT_ERROR;
    }
  }
  wire_log log;
  wire_log_init(&log, logf);
  pty_link link;
  int rc = BOARDSIM_EXIT_OK;
  if (!pty_link_open(&link, o->link_path, err, sizeof err)) {
    std::fprintf(stderr, "boardsim: %s\n", err);
    rc = BOARDSIM_EXIT_ERROR;
  } else if (o->flash_out && !flash_save(b->flash, o->flash_out, err, sizeof err)) {
    std::fprintf(stderr, "boardsim: %s\n", err);
    rc = BOARDSIM_EXIT_ERROR;
  } else {
    b->flash_changed = false;
    std::fprintf(ready_out, "%s\n", o->link_path);
    std::fflush(ready_out);
    rc = serve_loop(b, o, &link, &log, stop);
  }
  pty_link_close(&link);
  if (rc != BOARDSIM_EXIT_ERROR && o->flash_out && !flash_save(b->flash, o->flash_out, err, sizeof err)) {
    std::fprintf(stderr, "boardsim: %s\n", err);
    if (rc == BOARDSIM_EXIT_OK) rc = BOARDSIM_EXIT_ERROR;
  }
  wire_log_end(&log);
  if (logf) std::fclose(logf);
  return rc;
}
