// The line model: byte times without drift, and what a UART hears when the
// two ends' speeds differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "line.h"

namespace {

// When the k-th byte of a back-to-back run that began at start has crossed.
int64_t idealEnd(int64_t start, uint64_t k, uint32_t speed) {
    return start + static_cast<int64_t>((k * 10 * 1000000000ull + speed - 1) / speed);
}

TEST(LineClock, BackToBackBytesKeepTheIdealScheduleWithoutDrift) {
    // More bytes than a full write moves, at two speeds; the longer run goes
    // past the point where the clock restarts its run.
    const struct {
        uint32_t speed;
        uint64_t bytes;
    } runs[] = {{19200, 140000}, {115200, 1200000}};
    for (const auto &r : runs) {
        SCOPED_TRACE(r.speed);
        line_clock_t c;
        lineClockInit(&c);
        const int64_t start = 5000000000;
        int64_t worst = 0;
        int64_t end = 0;
        for (uint64_t k = 1; k <= r.bytes; k++) {
            // Handed over in bursts, well before the line is free.
            int64_t handed = start + static_cast<int64_t>(k / 263) * 1000;
            end = lineClockSend(&c, handed, r.speed);
            worst = std::max<int64_t>(worst, std::llabs(end - idealEnd(start, k, r.speed)));
        }
        EXPECT_LE(worst, 2);
        EXPECT_EQ(lineClockEnd(&c), end);
    }
}

TEST(LineClock, IdleLineSpeedChangesAndTheInstantLine) {
    const uint32_t speed = 10000;  // one byte per millisecond
    const int64_t ms = 1000000;
    line_clock_t c;
    lineClockInit(&c);
    EXPECT_EQ(lineClockSend(&c, 0, speed), 1 * ms);
    // Handed over after the line went idle: starts when handed over.
    EXPECT_EQ(lineClockSend(&c, 10 * ms, speed), 11 * ms);
    // Handed over while the previous byte is still crossing: waits for it.
    EXPECT_EQ(lineClockSend(&c, 10 * ms + ms / 2, speed), 12 * ms);
    // A new speed takes over at the end of the byte before.
    EXPECT_EQ(lineClockSend(&c, 11 * ms, 2 * speed), 12 * ms + ms / 2);
    EXPECT_EQ(lineClockEnd(&c), 12 * ms + ms / 2);
    // Speed 0: the byte is there when handed over, the schedule is untouched.
    EXPECT_EQ(lineClockSend(&c, 7 * ms, 0), 7 * ms);
    EXPECT_EQ(lineClockEnd(&c), 12 * ms + ms / 2);
}

TEST(LineUart, SpeedsCloseEnoughGiveTheByteBack) {
    const uint32_t rx = 19200;
    const uint32_t txSpeeds[] = {19200, 19200 * 97 / 100, 19200 * 103 / 100, 19200 * 95 / 100, 19200 * 105 / 100};
    for (uint32_t tx : txSpeeds) {
        for (int v = 0; v < 256; v++) {
            ASSERT_EQ(lineUartReceive(static_cast<uint8_t>(v), tx, rx), v) << "tx " << tx << " byte " << v;
        }
    }
}

TEST(LineUart, SpeedsFurtherApartGiveWrongBytes) {
    const struct {
        uint8_t sent;
        uint32_t tx, rx;
        uint8_t heard;
    } cases[] = {
        // Sender at half speed: every sender bit is sampled twice, the start
        // bit first (0x53 = 'S': bits 1100 1010 least significant first).
        {'S', 9600, 19200, 0x1E},
        {'.', 9600, 19200, 0xF8},
        // Sender at double speed: bits 2, 4 and 6, then the idle line.
        {'O', 19200, 9600, 0xFD},
        // Six times the speed: the first sample already falls past the stop bit.
        {'S', 115200, 19200, 0xFF},
        {0x00, 115200, 19200, 0xFF},
        // 6 % fast: the last data bit is sampled in the stop bit.
        {0x00, 20352, 19200, 0x80},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lineUartReceive(c.sent, c.tx, c.rx), c.heard) << int(c.sent) << " " << c.tx << "->" << c.rx;
    }
    // At a standard speed apart, the bytes of every board reply and host
    // command change.
    for (int v = 1; v < 255; v++) {
        EXPECT_NE(lineUartReceive(static_cast<uint8_t>(v), 9600, 19200), v) << v;
        EXPECT_NE(lineUartReceive(static_cast<uint8_t>(v), 57600, 19200), v) << v;
    }
}

TEST(LineFifo, KeepsOrderAndTimesAcrossTheWrapAndRefusesWhenFull) {
    auto f = std::make_unique<line_fifo_t>();
    lineFifoInit(f.get());
    // Move the head near the end of the ring first.
    for (size_t i = 0; i < kLineFifoCap - 10; i++) ASSERT_TRUE(lineFifoPush(f.get(), 0, 0));
    lineFifoPop(f.get(), kLineFifoCap - 10);
    for (size_t i = 0; i < kLineFifoCap; i++) {
        ASSERT_TRUE(lineFifoPush(f.get(), static_cast<uint8_t>(i * 7), static_cast<int64_t>(i) * 3));
    }
    EXPECT_EQ(lineFifoRoom(f.get()), 0u);
    EXPECT_FALSE(lineFifoPush(f.get(), 1, 1));
    for (size_t i : {size_t{0}, size_t{9}, size_t{10}, size_t{11}, kLineFifoCap - 1}) {
        EXPECT_EQ(lineFifoByte(f.get(), i), static_cast<uint8_t>(i * 7)) << i;
        EXPECT_EQ(lineFifoTime(f.get(), i), static_cast<int64_t>(i) * 3) << i;
    }
    lineFifoPop(f.get(), 11);
    EXPECT_EQ(lineFifoByte(f.get(), 0), static_cast<uint8_t>(11 * 7));
    EXPECT_EQ(lineFifoRoom(f.get()), 11u);
}

// The adapter hands the bytes it holds to the host when its latency timer,
// started by the first of them, runs out, or at once when 62 are waiting.
TEST(LineAdapter, HoldsBytesUntilItsTimerRunsOutOrAPacketIsFull) {
    constexpr int64_t MS = 1000000;
    auto fifo = std::make_unique<line_fifo_t>();
    lineFifoInit(fifo.get());
    // A 1-byte answer at 10 ms, a 4-byte answer from 40 ms, one byte a
    // millisecond apart, and 70 bytes back to back from 100 ms, 0.1 ms apart.
    lineFifoPush(fifo.get(), '\r', 10 * MS);
    for (int i = 0; i < 4; i++) lineFifoPush(fifo.get(), 0x40, 40 * MS + i * MS);
    for (int i = 0; i < 70; i++) lineFifoPush(fifo.get(), 0x55, 100 * MS + i * MS / 10);
    const struct {
        int64_t latency;
        int64_t now;
        size_t due;
        int64_t next;  // -1: nothing left
    } cases[] = {
        {0, 9 * MS, 0, 10 * MS},  // no adapter: each byte as it crosses
        {0, 41 * MS, 3, 42 * MS},
        {16 * MS, 25 * MS, 0, 26 * MS},                  // the lone byte waits out the timer
        {16 * MS, 26 * MS, 1, 56 * MS},                  // the 4-byte answer goes as one, 16 ms after its first byte
        {16 * MS, 56 * MS, 5, 100 * MS + 61 * MS / 10},  // 62 bytes waiting go at once
        {16 * MS, 107 * MS, 67, 100 * MS + 62 * MS / 10 + 16 * MS},
        {16 * MS, 200 * MS, 75, -1},
        {1 * MS, 41 * MS, 3, 43 * MS},  // 1 ms: what has crossed a millisecond after the first
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.now);
        int64_t next = -1;
        EXPECT_EQ(lineAdapterDue(fifo.get(), c.latency, c.now, &next), c.due);
        EXPECT_EQ(next, c.next);
    }
}

}  // namespace
