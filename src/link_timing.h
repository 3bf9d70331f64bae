// The link's timing, all of it: the port's fixed time-outs, how long an answer
// is waited for and how far its bytes may be apart, the adapter's allowance,
// the drains after the board's commands, how often a command is sent, and the
// bounds that keep every wait finite.  Everything that waits for the board
// takes its windows from here; the platform layer only waits until the
// deadline it is given (and allows for the time its process did not run).
//
// Times are microseconds on serial_now_us's clock unless their name says ms.
#pragma once

#include <cstdint>

// ---- the port's fixed time-outs, in milliseconds ---------------------------

constexpr uint32_t kReadIntervalTimeout = 2;
constexpr uint32_t kReadTotalTimeoutMultiplier = 1;
constexpr uint32_t kReadTotalTimeoutConstant = 25;
constexpr uint32_t kWriteTotalTimeoutMultiplier = 1;
constexpr uint32_t kWriteTotalTimeoutConstant = 25;
// The read time-out of one byte: the constant and the per-byte part.
constexpr uint32_t kReadWindowMs = kReadTotalTimeoutConstant + kReadTotalTimeoutMultiplier;

// ---- the adapter ------------------------------------------------------------

// A USB serial adapter holds what the board sends until its latency timer
// runs out, so the first byte of an answer may reach the host that much later
// than the board sent it.  Where the system does not tell the timer, the
// common default is allowed.
constexpr uint32_t kDefaultAdapterLatencyMs = 16;

// What the first byte of an answer is allowed on top of the read time-out,
// for an adapter whose latency the system tells (-1: it does not).
constexpr long long linkAllowanceUs(int adapterLatencyMs) {
    return static_cast<long long>(adapterLatencyMs >= 0 ? adapterLatencyMs : kDefaultAdapterLatencyMs) * 1000;
}

// How far apart two bytes of one answer may come, and how long after its
// command has crossed the line an answer is in time: the read time-out and
// the adapter's allowance.
constexpr long long linkWindowUs(long long allowanceUs) { return kReadWindowMs * 1000LL + allowanceUs; }

// ---- the line ---------------------------------------------------------------

// One byte on the line at `baud`: start bit, 8 data bits, stop bit.
constexpr long long lineByteTimeNs(uint32_t baud) { return baud == 0 ? 0 : 10'000'000'000LL / baud; }
// The line clock never runs further ahead of now than this.
constexpr long long kMaxLineAheadUs = 60LL * 1000 * 1000;

// ---- answers ----------------------------------------------------------------

// An answer is waited for until this long after its command has crossed.
constexpr long long kAnswerBoundUs = 1000 * 1000;
// How long past its window an answer may still come, for an exchange whose
// answer is waited for until the bound.
constexpr long long kUntilTheBound = -1;

// The deadline of an answer's first byte: one window after its command has
// crossed the line.
constexpr long long replyDeadlineUs(long long crossedUs, long long allowanceUs) {
    return crossedUs + linkWindowUs(allowanceUs);
}
// The deadline of the next byte of an answer under way: the read time-out.
constexpr long long nextByteDeadlineUs(long long nowUs) { return nowUs + kReadWindowMs * 1000LL; }
// The last moment an answer that missed its window may still come: lateUs
// past the window, or the bound for kUntilTheBound.
constexpr long long lateDeadlineUs(long long crossedUs, long long windowEndUs, long long lateUs) {
    return lateUs == kUntilTheBound ? crossedUs + kAnswerBoundUs : windowEndUs + lateUs;
}
// No single wait for a byte lasts longer than this.
constexpr long long kMaxByteWaitUs = 60LL * 1000 * 1000;

// Before an answer could come, the line is looked at for bytes that came
// before it: a few bytes' time after the command went out (what follows an
// answer at once has come by then), and this long before the answer can, so
// that a wake-up late by a fraction of that, and the timer's tick twice, is
// still early.
constexpr long long kLookAfterBytes = 8;
constexpr long long kEarlyMarginUs = 300;
constexpr int kEarlyMarginTicks = 2;

// The most bytes that one wait for an owed answer, or one drop of what is
// waiting, takes: a line that never stops talking cannot hold the run.
constexpr int kMaxDroppedBytes = 512;

// ---- the board's commands ---------------------------------------------------

// An address or erase command goes out at most this many times.
constexpr int kCommandAttempts = 2;

// Milliseconds of input drained after each command of the board's detection
// and bootloader entry, one 1 ms pass a millisecond.
constexpr int kProbeDrainMs = 20;          // ".", "S.", "mxc."
constexpr int kMoveToMenuDrainMs = 4;      // "Eov."
constexpr int kManToBootDrainMs = 200;     // "Mankq72kq."
constexpr int kTarvelinToBootDrainMs = 4;  // 0x7F '3'
constexpr long long kDrainPassUs = 1000;
