#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "line.h"
#include "wire_log.h"

namespace {

constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t POLL_SLICE_NS = 200 * NS_PER_MS;
constexpr int64_t WRITE_TIMEOUT_NS = 2000 * NS_PER_MS;
constexpr int64_t HANGUP_PAUSE_NS = 50 * NS_PER_MS;
// While the host's earlier bytes still cross the line, what it writes now
// starts crossing only when they are through, whenever it is read before
// then: the pty is read this long after bytes came (the rest of a burst of
// writes, at once), and this long before the line is free, not on every
// write.
constexpr int64_t READ_BATCH_NS = NS_PER_MS;
constexpr int64_t READ_AHEAD_NS = NS_PER_MS / 5;
constexpr size_t IO_CHUNK = 4096;
// What a Linux pty starts at; used until the port reports a speed.
constexpr uint32_t START_SPEED = 38400;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * LINE_NS_PER_S + ts.tv_nsec;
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

// Both directions of the line between the pty and the board. Without
// --line both run at speed 0 (instant): every byte is due when it is
// handed over, and the loop below behaves as a plain read-answer loop.
struct line_state {
  line_fifo down;          // host to board, each byte with when it reaches the board
  line_fifo up;            // board to host, each byte with when it has crossed
  line_clock down_clock;
  line_clock up_clock;
  uint32_t host_speed;     // last speed read from the port
  int64_t board_free;      // the board takes no byte before this (busy, delay)
  uint64_t up_queued;      // board bytes queued so far
  uint64_t up_done;        // board bytes written to the host (or dropped) so far
};

// Reads the speed the host has set; a failed read or a speed of 0 (hang-up)
// leaves the last one.
void refresh_speed(line_state* st, int master) {
  uint32_t v = pty_line_speed(master);
  if (v == 0) return;
  st->host_speed = v < LINE_MIN_SPEED ? LINE_MIN_SPEED : (v > LINE_MAX_SPEED ? LINE_MAX_SPEED : v);
}

// Writes the board's bytes whose time has come. Returns true when some of
// them wait for room in the pty (the host is not reading); after
// WRITE_TIMEOUT_NS past their time they are dropped.
bool flush_up(line_state* st, const boardsim_options* o, int master, int64_t now) {
  uint8_t buf[IO_CHUNK];
  int64_t next = 0;
  size_t n = std::min(line_adapter_due(&st->up, o->rx_latency_ms * NS_PER_MS, now, &next), sizeof buf);
  for (size_t i = 0; i < n; i++) buf[i] = line_fifo_byte(&st->up, i);
  if (n == 0) return false;
  if (o->board_speed != 0) {
    // The host's UART samples them at the speed it has set now.
    refresh_speed(st, master);
    for (size_t i = 0; i < n; i++) buf[i] = line_uart_receive(buf[i], o->board_speed, st->host_speed);
  }
  ssize_t w = write(master, buf, n);
  if (w > 0) {
    line_fifo_pop(&st->up, static_cast<size_t>(w));
    st->up_done += static_cast<uint64_t>(w);
    return false;
  }
  if (w < 0 && errno == EINTR) return false;
  bool full = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (full && now - line_fifo_time(&st->up, 0) < WRITE_TIMEOUT_NS) return true;
  std::fprintf(stderr, "boardsim: reply of %zu bytes not delivered\n", n);
  line_fifo_pop(&st->up, n);
  st->up_done += n;
  return false;
}

int serve_loop(board* b, const boardsim_options* o, pty_link* link, wire_log* log,
               volatile std::sig_atomic_t* stop) {
  auto st = std::make_unique<line_state>();
  line_fifo_init(&st->down);
  line_fifo_init(&st->up);
  line_clock_init(&st->down_clock);
  line_clock_init(&st->up_clock);
  st->host_speed = START_SPEED;
  st->board_free = 0;
  st->up_queued = st->up_done = 0;
  const bool read_speed = o->line || o->board_speed != 0;
#ifdef PR_SET_TIMERSLACK
  // Wake-ups on time to the microsecond, not the default 50 us late.
  if (o->line) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  if (read_speed) refresh_speed(st.get(), link->master);
  const int64_t busy_ns = static_cast<int64_t>(o->busy_ms) * NS_PER_MS;
  const int64_t delay_ns = static_cast<int64_t>(b->faults.reply_delay_ms) * NS_PER_MS;

  uint8_t buf[IO_CHUNK];
  board_out out{};
  char err[256];
  uint32_t ends_seen = b->ends;
  bool save_pending = false;  // the flash is saved once the reply before it is out
  uint64_t save_after = 0;
  bool ending = false;        // the dialogue ended: leave once every reply is out
  int64_t end_at = 0;          // when the byte that ended it has crossed
  int64_t vanish_at = -1;      // when the board goes, once it is to vanish
  bool logged = false;
  int64_t read_pause_until = 0;
  int64_t last_read_at = -READ_BATCH_NS;  // when the host's bytes were last read

  while (!*stop) {
    int64_t now = now_ns();
    bool want_out = flush_up(st.get(), o, link->master, now);
    if (save_pending && st->up_done >= save_after) {
      // Saved right after the reply, so that the host's read time-out is
      // not spent on the file, and before the next host byte is handled:
      // whoever sees the board answer its next command finds the page in
      // the file.
      save_pending = false;
      if (!flash_save(b->flash, o->flash_out, err, sizeof err)) std::fprintf(stderr, "boardsim: %s\n", err);
      now = now_ns();
    }
    if (ending && st->up.len == 0 && now >= end_at) break;
    if (vanish_at >= 0 && now >= vanish_at) return BOARDSIM_EXIT_VANISHED;

    // The board takes each byte as soon as it is here, without waiting for
    // it to cross the line: what it does with a byte is timed by the byte's
    // own schedule (its arrival and the board's busy time), and only the
    // answers, the saved file and the board's end are seen by the host, each
    // at its time. The loop wakes for those, not for every byte.
    bool can_take = st->down.len > 0 && !save_pending && !ending && vanish_at < 0 &&
                    line_fifo_room(&st->up) >= BOARD_OUT_CAP;
    if (can_take) {
      int64_t take_at = std::max(line_fifo_time(&st->down, 0), st->board_free);
      uint8_t in = line_fifo_byte(&st->down, 0);
      line_fifo_pop(&st->down, 1);
      wire_log_bytes(log, '>', &in, 1);
      logged = true;
      out.len = 0;
      b->flash_changed = false;
      board_feed(b, in, &out);
      if (b->vanished) {
        // Gone once the byte has crossed; answers due before then still go.
        vanish_at = take_at;
        continue;
      }
      bool programmed = b->flash_changed;
      b->flash_changed = false;
      int64_t ready = take_at;
      if (programmed) ready += busy_ns;
      if (out.len > 0) ready += delay_ns;
      st->board_free = ready;
      if (out.len > 0) {
        wire_log_bytes(log, '<', out.data, out.len);
        uint32_t up_speed = 0;
        if (o->line) {
          if (o->board_speed == 0) refresh_speed(st.get(), link->master);
          up_speed = o->board_speed != 0 ? o->board_speed : st->host_speed;
        }
        for (size_t i = 0; i < out.len; i++) {
          line_fifo_push(&st->up, out.data[i], line_clock_send(&st->up_clock, ready, up_speed));
        }
        st->up_queued += out.len;
      }
      if (programmed && o->flash_out) {
        save_pending = true;
        save_after = st->up_queued;
      }
      if (b->ends != ends_seen) {
        ends_seen = b->ends;
        if (o->exit_on_end) {
          ending = true;
          end_at = take_at;
        }
      }
      continue;
    }

    // Bytes from the host are taken off the pty as soon as they come: the
    // host's writes never wait for the line.
    if (line_fifo_room(&st->down) > 0 && now >= read_pause_until) {
      size_t room = line_fifo_room(&st->down);
      ssize_t n = read(link->master, buf, room < sizeof buf ? room : sizeof buf);
      if (n > 0) {
        last_read_at = now;
        if (read_speed) refresh_speed(st.get(), link->master);
        uint32_t down_speed = o->line ? st->host_speed : 0;
        for (ssize_t i = 0; i < n; i++) {
          uint8_t byte = buf[i];
          // The board's UART samples the host's bytes at its own speed.
          if (o->board_speed != 0) byte = line_uart_receive(byte, st->host_speed, o->board_speed);
          line_fifo_push(&st->down, byte, line_clock_send(&st->down_clock, now, down_speed));
        }
        continue;
      }
      if (n == 0 || (n < 0 && errno == EIO)) {
        // Hang-up: not expected while our slave fd is open, but never
        // spin on it.
        read_pause_until = now + HANGUP_PAUSE_NS;
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        std::fprintf(stderr, "boardsim: read: %s\n", std::strerror(errno));
        return BOARDSIM_EXIT_ERROR;
      }
    }

    // Nothing to do now: sleep until the next byte is due in either
    // direction, the host writes, or the pty has room again.
    if (logged) {
      wire_log_flush(log);
      logged = false;
    }
    int64_t wake = now + POLL_SLICE_NS;
    if (st->up.len > 0 && !want_out) {
      int64_t up_due = now;
      if (line_adapter_due(&st->up, o->rx_latency_ms * NS_PER_MS, now, &up_due) > 0) up_due = now;
      wake = std::min(wake, up_due);
    }
    if (ending) wake = std::min(wake, end_at);
    if (vanish_at >= 0) wake = std::min(wake, vanish_at);
    if (read_pause_until > now) wake = std::min(wake, read_pause_until);
    // While the line is busy for a while yet, the host's next bytes are
    // read in batches (see READ_BATCH_NS), well before the line is free.
    int64_t read_at = line_clock_end(&st->down_clock) - READ_AHEAD_NS;
    if (now - last_read_at < READ_BATCH_NS) read_at = std::min(read_at, last_read_at + READ_BATCH_NS);
    const bool read_later = read_at > now;
    if (read_later) wake = std::min(wake, read_at);
    pollfd p{link->master, 0, 0};
    if (line_fifo_room(&st->down) > 0 && now >= read_pause_until && !read_later) p.events |= POLLIN;
    if (want_out) p.events |= POLLOUT;
    if (p.events == 0) p.fd = -1;
    int64_t wait = std::max<int64_t>(wake - now_ns(), 0);
    timespec ts{static_cast<time_t>(wait / LINE_NS_PER_S), static_cast<long>(wait % LINE_NS_PER_S)};
    int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "boardsim: poll: %s\n", std::strerror(errno));
      return BOARDSIM_EXIT_ERROR;
    }
    if (r > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & (POLLIN | POLLOUT))) {
      read_pause_until = now_ns() + HANGUP_PAUSE_NS;
    }
  }
  if (logged) wire_log_flush(log);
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
