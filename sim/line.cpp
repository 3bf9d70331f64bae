#include "line.h"

namespace {

// A run is restarted from its exact end every so many bytes, which keeps
// count * 10 * 1e9 far from overflow; each restart drops less than 1 ns.
constexpr uint64_t RUN_REBASE = uint64_t{1} << 20;

int64_t run_offset(uint64_t count, uint32_t speed) {
  // Rounded up: a byte is never there before it has fully crossed.
  uint64_t bits_ns = count * LINE_BITS_PER_BYTE * static_cast<uint64_t>(LINE_NS_PER_S);
  return static_cast<int64_t>((bits_ns + speed - 1) / speed);
}

// The line level at sender bit position s since the start edge: the start
// bit, 8 data bits least significant first, then stop bit and idle line.
uint8_t level(uint8_t sent, uint64_t s) {
  if (s == 0) return 0;
  if (s <= 8) return static_cast<uint8_t>((sent >> (s - 1)) & 1u);
  return 1;
}

}  // namespace

void line_clock_init(line_clock* c) {
  c->start = 0;
  c->count = 0;
  c->speed = 0;
}

int64_t line_clock_end(const line_clock* c) {
  if (c->count == 0 || c->speed == 0) return c->start;
  return c->start + run_offset(c->count, c->speed);
}

int64_t line_clock_send(line_clock* c, int64_t ready, uint32_t speed) {
  if (speed == 0) return ready;
  int64_t end = line_clock_end(c);
  if (c->count == 0 || speed != c->speed || ready >= end || c->count >= RUN_REBASE) {
    // A new run: the line was idle, or it goes on at another speed.
    c->start = ready > end || c->count == 0 ? ready : end;
    c->count = 0;
    c->speed = speed;
  }
  c->count++;
  return c->start + run_offset(c->count, c->speed);
}

uint8_t line_uart_receive(uint8_t sent, uint32_t tx_speed, uint32_t rx_speed) {
  if (tx_speed == rx_speed || tx_speed == 0 || rx_speed == 0) return sent;
  uint8_t got = 0;
  for (uint32_t i = 0; i < 8; i++) {
    // Data bit i is sampled (i + 1.5) receiver bit times after the edge,
    // which is that many times tx/rx sender bit times.
    uint64_t s = (2 * static_cast<uint64_t>(i) + 3) * tx_speed / (2 * static_cast<uint64_t>(rx_speed));
    got = static_cast<uint8_t>(got | level(sent, s) << i);
  }
  return got;
}

void line_fifo_init(line_fifo* f) {
  f->head = 0;
  f->len = 0;
}

bool line_fifo_push(line_fifo* f, uint8_t byte, int64_t at) {
  if (f->len == LINE_FIFO_CAP) return false;
  size_t i = (f->head + f->len) % LINE_FIFO_CAP;
  f->data[i] = byte;
  f->at[i] = at;
  f->len++;
  return true;
}

void line_fifo_pop(line_fifo* f, size_t n) {
  f->head = (f->head + n) % LINE_FIFO_CAP;
  f->len -= n;
}

size_t line_adapter_due(const line_fifo* f, int64_t latency_ns, int64_t now, int64_t* next) {
  size_t i = 0;
  while (i < f->len) {
    // The timer starts with the first byte the adapter holds.
    int64_t release = line_fifo_time(f, i) + latency_ns;
    size_t full = i + LINE_ADAPTER_PACKET - 1;
    if (full < f->len && line_fifo_time(f, full) < release) release = line_fifo_time(f, full);
    if (release > now) {
      *next = release;
      return i;
    }
    while (i < f->len && line_fifo_time(f, i) <= release) i++;
  }
  return i;
}
