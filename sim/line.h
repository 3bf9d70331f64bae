// The serial line between host and board as the simulator models it.
//
// Each byte takes 10 bit times to cross (start bit, 8 data bits, stop bit);
// bytes queue behind each other in a transmit FIFO, so a byte starts when it
// was handed over or when the one before it has crossed, whichever is later.
// Times are nanoseconds on CLOCK_MONOTONIC. This is the pure part: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t LINE_BITS_PER_BYTE = 10;
constexpr int64_t LINE_NS_PER_S = 1000000000;
// Lowest and highest speeds the model takes (bits per second).
constexpr uint32_t LINE_MIN_SPEED = 50;
constexpr uint32_t LINE_MAX_SPEED = 4000000;

// One direction of the line. The schedule is held as the start of the
// current run of back-to-back bytes and the number of bytes in it, so the
// time of every byte is computed from the run's start and never drifts.
struct line_clock {
  int64_t start;   // when the current run began
  uint64_t count;  // bytes sent in the run so far
  uint32_t speed;  // bits per second of the run (0 before the first byte)
};

void line_clock_init(line_clock* c);
// Sends one byte handed over at `ready` at `speed` bits per second and
// returns the time it has crossed the line: one byte time after the later of
// `ready` and the end of the byte before it. Speed 0 is an instant line: the
// byte is there at `ready` and the clock does not move.
int64_t line_clock_send(line_clock* c, int64_t ready, uint32_t speed);
// When the last byte sent has crossed (the run's start before any byte).
int64_t line_clock_end(const line_clock* c);

// What a receiver clocked at rx_speed makes of a byte sent at tx_speed, as a
// UART does it: it takes the falling edge of the start bit as time zero and
// samples each data bit in its middle by its own clock. Whatever lies past
// the sender's stop bit reads as an idle line (1). Equal speeds give the
// byte back; speeds up to about 5 % apart still do, as on real hardware;
// further apart the samples fall on the wrong bits and the byte comes out
// wrong (always the same way for the same byte and speeds).
uint8_t line_uart_receive(uint8_t sent, uint32_t tx_speed, uint32_t rx_speed);

// Bytes in flight, each with a time, in a fixed ring.
constexpr size_t LINE_FIFO_CAP = 65536;

struct line_fifo {
  uint8_t data[LINE_FIFO_CAP];
  int64_t at[LINE_FIFO_CAP];
  size_t head;
  size_t len;
};

void line_fifo_init(line_fifo* f);
inline size_t line_fifo_room(const line_fifo* f) { return LINE_FIFO_CAP - f->len; }
// False (and nothing stored) when the ring is full.
bool line_fifo_push(line_fifo* f, uint8_t byte, int64_t at);
// The i-th byte from the head (i < len).
inline uint8_t line_fifo_byte(const line_fifo* f, size_t i) { return f->data[(f->head + i) % LINE_FIFO_CAP]; }
inline int64_t line_fifo_time(const line_fifo* f, size_t i) { return f->at[(f->head + i) % LINE_FIFO_CAP]; }
// Drops n bytes from the head (n <= len).
void line_fifo_pop(line_fifo* f, size_t n);

// A USB serial adapter between the line and the host holds the bytes it
// receives until its latency timer runs out, then hands over all it holds;
// it hands them over at once when LINE_ADAPTER_PACKET bytes are waiting. The
// model takes the worst phase: the timer starts with the first byte waiting.
constexpr size_t LINE_ADAPTER_PACKET = 62;

// How many bytes at the head of f (each with the time it has crossed the
// line) the adapter has handed to the host by `now`, with a latency timer of
// latency_ns (0: no adapter, every byte is handed over as it crosses). When
// bytes are left, *next gets when the next of them are handed over.
size_t line_adapter_due(const line_fifo* f, int64_t latency_ns, int64_t now, int64_t* next);
