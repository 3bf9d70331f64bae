// The serial line between host and board as the simulator models it.
//
// Each byte takes 10 bit times to cross (start bit, 8 data bits, stop bit);
// bytes queue behind each other in a transmit FIFO, so a byte starts when it
// was handed over or when the one before it has crossed, whichever is later.
// Times are nanoseconds on CLOCK_MONOTONIC. This is the pure part: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kLineBitsPerByte = 10;
constexpr int64_t kLineNsPerS = 1000000000;
// Lowest and highest speeds the model takes (bits per second).
constexpr uint32_t kLineMinSpeed = 50;
constexpr uint32_t kLineMaxSpeed = 4000000;

// One direction of the line. The schedule is held as the start of the
// current run of back-to-back bytes and the number of bytes in it, so the
// time of every byte is computed from the run's start and never drifts.
struct line_clock_t {
    int64_t start;   // when the current run began
    uint64_t count;  // bytes sent in the run so far
    uint32_t speed;  // bits per second of the run (0 before the first byte)
};

void lineClockInit(line_clock_t *c);
// Sends one byte handed over at `ready` at `speed` bits per second and
// returns the time it has crossed the line: one byte time after the later of
// `ready` and the end of the byte before it. Speed 0 is an instant line: the
// byte is there at `ready` and the clock does not move.
int64_t lineClockSend(line_clock_t *c, int64_t ready, uint32_t speed);
// When the last byte sent has crossed (the run's start before any byte).
int64_t lineClockEnd(const line_clock_t *c);

// What a receiver clocked at rxSpeed makes of a byte sent at txSpeed, as a
// UART does it: it takes the falling edge of the start bit as time zero and
// samples each data bit in its middle by its own clock. Whatever lies past
// the sender's stop bit reads as an idle line (1). Equal speeds give the
// byte back; speeds up to about 5 % apart still do, as on real hardware;
// further apart the samples fall on the wrong bits and the byte comes out
// wrong (always the same way for the same byte and speeds).
uint8_t lineUartReceive(uint8_t sent, uint32_t txSpeed, uint32_t rxSpeed);

// Bytes in flight, each with a time, in a fixed ring.
constexpr size_t kLineFifoCap = 65536;

struct line_fifo_t {
    uint8_t data[kLineFifoCap];
    int64_t at[kLineFifoCap];
    size_t head;
    size_t len;
};

void lineFifoInit(line_fifo_t *f);
inline size_t lineFifoRoom(const line_fifo_t *f) { return kLineFifoCap - f->len; }
// False (and nothing stored) when the ring is full.
bool lineFifoPush(line_fifo_t *f, uint8_t byte, int64_t at);
// The i-th byte from the head (i < len).
inline uint8_t lineFifoByte(const line_fifo_t *f, size_t i) { return f->data[(f->head + i) % kLineFifoCap]; }
inline int64_t lineFifoTime(const line_fifo_t *f, size_t i) { return f->at[(f->head + i) % kLineFifoCap]; }
// Drops n bytes from the head (n <= len).
void lineFifoPop(line_fifo_t *f, size_t n);

// A USB serial adapter between the line and the host holds the bytes it
// receives until its latency timer runs out, then hands over all it holds;
// it hands them over at once when kLineAdapterPacket bytes are waiting. The
// model takes the worst phase: the timer starts with the first byte waiting.
constexpr size_t kLineAdapterPacket = 62;

// How many bytes at the head of f (each with the time it has crossed the
// line) the adapter has handed to the host by `now`, with a latency timer of
// latencyNs (0: no adapter, every byte is handed over as it crosses). When
// bytes are left, *next gets when the next of them are handed over.
size_t lineAdapterDue(const line_fifo_t *f, int64_t latencyNs, int64_t now, int64_t *next);
