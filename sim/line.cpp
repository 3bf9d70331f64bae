#include "line.h"

namespace {

// A run is restarted from its exact end every so many bytes, which keeps
// count * 10 * 1e9 far from overflow; each restart drops less than 1 ns.
constexpr uint64_t kRunRebase = uint64_t{1} << 20;

int64_t runOffset(uint64_t count, uint32_t speed) {
    // Rounded up: a byte is never there before it has fully crossed.
    uint64_t bitsNs = count * kLineBitsPerByte * static_cast<uint64_t>(kLineNsPerS);
    return static_cast<int64_t>((bitsNs + speed - 1) / speed);
}

// The line level at sender bit position s since the start edge: the start
// bit, 8 data bits least significant first, then stop bit and idle line.
uint8_t level(uint8_t sent, uint64_t s) {
    if (s == 0) return 0;
    if (s <= 8) return static_cast<uint8_t>((sent >> (s - 1)) & 1u);
    return 1;
}

}  // namespace

void lineClockInit(line_clock_t *c) {
    c->start = 0;
    c->count = 0;
    c->speed = 0;
}

int64_t lineClockEnd(const line_clock_t *c) {
    if (c->count == 0 || c->speed == 0) return c->start;
    return c->start + runOffset(c->count, c->speed);
}

int64_t lineClockSend(line_clock_t *c, int64_t ready, uint32_t speed) {
    if (speed == 0) return ready;
    int64_t end = lineClockEnd(c);
    if (c->count == 0 || speed != c->speed || ready >= end || c->count >= kRunRebase) {
        // A new run: the line was idle, or it goes on at another speed.
        c->start = ready > end || c->count == 0 ? ready : end;
        c->count = 0;
        c->speed = speed;
    }
    c->count++;
    return c->start + runOffset(c->count, c->speed);
}

uint8_t lineUartReceive(uint8_t sent, uint32_t txSpeed, uint32_t rxSpeed) {
    if (txSpeed == rxSpeed || txSpeed == 0 || rxSpeed == 0) return sent;
    uint8_t got = 0;
    for (uint32_t i = 0; i < 8; i++) {
        // Data bit i is sampled (i + 1.5) receiver bit times after the edge,
        // which is that many times tx/rx sender bit times.
        uint64_t s = (2 * static_cast<uint64_t>(i) + 3) * txSpeed / (2 * static_cast<uint64_t>(rxSpeed));
        got = static_cast<uint8_t>(got | level(sent, s) << i);
    }
    return got;
}

void lineFifoInit(line_fifo_t *f) {
    f->head = 0;
    f->len = 0;
}

bool lineFifoPush(line_fifo_t *f, uint8_t byte, int64_t at) {
    if (f->len == kLineFifoCap) return false;
    size_t i = (f->head + f->len) % kLineFifoCap;
    f->data[i] = byte;
    f->at[i] = at;
    f->len++;
    return true;
}

void lineFifoPop(line_fifo_t *f, size_t n) {
    f->head = (f->head + n) % kLineFifoCap;
    f->len -= n;
}

size_t lineAdapterDue(const line_fifo_t *f, int64_t latencyNs, int64_t now, int64_t *next) {
    size_t i = 0;
    while (i < f->len) {
        // The timer starts with the first byte the adapter holds.
        int64_t release = lineFifoTime(f, i) + latencyNs;
        size_t full = i + kLineAdapterPacket - 1;
        if (full < f->len && lineFifoTime(f, full) < release) release = lineFifoTime(f, full);
        if (release > now) {
            *next = release;
            return i;
        }
        while (i < f->len && lineFifoTime(f, i) <= release) i++;
    }
    return i;
}
