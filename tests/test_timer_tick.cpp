// Timers that fire on ticks (10 ms on a kernel without high-resolution
// timers, 15.6 ms on Windows at its default resolution): the rule for late
// wake-ups (serial_wait.h) on a simulated clock, then the serial code and the
// whole program on real pseudo-terminals under a preloaded timer that rounds
// their waits up to such ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "platform/serial_wait.h"
#include "process.h"
#include "pty.h"

namespace {

// A timer on a simulated clock (microseconds).  A wait ends on the first tick
// at or after its deadline, or, with no tick, `jitterUs` after it.  The
// process may be held up once: a wake-up due between stallAt and
// stallAt + stallUs happens at the end of that time.
struct SimTimer {
    long long tickUs = 0;
    long long jitterUs = 50;
    long long now = 0;
    long long stallAt = -1, stallUs = 0;

    void waitUntil(long long deadline) {
        long long t = std::max(now, deadline);
        if (tickUs > 0) t = (t + tickUs - 1) / tickUs * tickUs;
        t += tickUs > 0 ? 20 : jitterUs;
        if (stallAt >= 0 && t > stallAt) {
            t = std::max(t, stallAt + stallUs);
            stallAt = -1;
        }
        now = t;
    }
    long long measureTick() {
        return serial_measure_tick_us([this] { return now; }, [this] { waitUntil(now + 100); }, 100);
    }
};

// More wake-ups than any bounded wait takes on these timers.
constexpr int kMaxRounds = 10000;

// A read on a silent line as both systems' serial code makes it: wait until
// the deadline, then ask the rule.  Returns how long it took.
long long silentRead(SimTimer &timer, long long tickUs, long long windowUs) {
    const long long start = timer.now;
    serial_wait_t wait = serial_wait_until(start + windowUs);
    int rounds = 0;
    while (serial_wait_goes_on(timer.now, tickUs, &wait) && ++rounds < kMaxRounds) timer.waitUntil(wait.deadline);
    EXPECT_LT(rounds, kMaxRounds) << "the wait does not end";
    return timer.now - start;
}

constexpr long long kWindowUs = 42000;  // 1 ms a byte, 25 ms, and 16 ms for the adapter

// Whatever the tick, wherever in it a read starts, and though the process was
// held up once while the tick was measured, a silent line costs its window
// and at most one tick; three where the tick was taken for none (a
// timer that became coarser after it was measured): the wake-up a tick late,
// the deadline moved on by as much, and the tick that ends that.
TEST(TimerTick, SilentReadCostsAtMostOneTickMoreThanItsWindow) {
    const struct {
        long long tickUs;
        long long windowUs;
    } cases[] = {{0, kWindowUs}, {1000, kWindowUs}, {10000, kWindowUs}, {15625, kWindowUs},
                 {15625, 26000}, {10000, 1000000},  {15625, 60000}};
    for (const auto &c : cases) {
        for (long long phase = 0; phase < std::max(c.tickUs, 1000LL); phase += 700) {
            SCOPED_TRACE(testing::Message()
                         << "tick " << c.tickUs << " us, window " << c.windowUs << " us, phase " << phase);
            SimTimer timer;
            timer.tickUs = c.tickUs;
            timer.now = 5000000 + phase;
            // The process held up for a third of a tick while the tick is
            // measured: that pause lasts longer, the next one shorter.
            timer.stallAt = timer.now + std::max(c.tickUs, 200LL) * 3 / 2;
            timer.stallUs = std::max(c.tickUs, 3000LL) / 3;
            const long long tick = timer.measureTick();
            EXPECT_LE(tick, std::max(c.tickUs, timer.jitterUs + 20));
            EXPECT_GE(tick, c.tickUs - 1000) << "the tick taken for less than it is";
            timer.now += phase % 900;
            for (int read = 0; read < 3; ++read) {
                const long long cost = silentRead(timer, tick, c.windowUs);
                EXPECT_GE(cost, c.windowUs);
                EXPECT_LE(cost, c.windowUs + std::max(c.tickUs, timer.jitterUs) + 20);
            }
            EXPECT_LE(silentRead(timer, 0, c.windowUs), c.windowUs + 3 * std::max(c.tickUs, timer.jitterUs) + 60);
        }
    }
}

// Time in which the process did not run still does not count, whatever the
// tick: held up for 100 ms from 10 ms into its wait, a read is still waiting
// 5 ms after it runs again, when an answer that was due meanwhile comes, and
// ends a bounded time later.  Held up again and again, it is allowed a
// second in all.
TEST(TimerTick, TimeNotRunStillDoesNotCountWhateverTheTick) {
    for (const long long tickUs : {0LL, 1000LL, 10000LL, 15625LL}) {
        SCOPED_TRACE(tickUs);
        SimTimer timer;
        timer.tickUs = tickUs;
        timer.now = 3000000;
        const long long tick = timer.measureTick();
        const long long start = timer.now;
        timer.stallAt = start + 10000;
        timer.stallUs = 100000;
        silentRead(timer, tick, kWindowUs);
        EXPECT_GE(timer.now - start, 115000) << "the answer due just after the stall would be missed";
        EXPECT_LE(timer.now - start, 110000 + (110000 - kWindowUs) + std::max(tickUs, 50LL) + 40);

        // Held up at every wake-up: the allowance runs out.  The read lasts its
        // window, the lateness allowed, as much again for the deadlines moved
        // on, and the last wake-up.
        const long long readStart = timer.now;
        serial_wait_t held = serial_wait_until(readStart + kWindowUs);
        int rounds = 0;
        while (serial_wait_goes_on(timer.now, tick, &held) && ++rounds < kMaxRounds) {
            timer.stallAt = timer.now;
            timer.stallUs = 100000;
            timer.waitUntil(held.deadline);
        }
        ASSERT_LT(rounds, kMaxRounds) << "the wait does not end";
        const long long cost = timer.now - readStart;
        EXPECT_GT(held.stalledUs, kSerialMaxStallUs - 100000);
        EXPECT_LE(held.stalledUs, kSerialMaxStallUs);
        EXPECT_LE(cost, kWindowUs + 2 * kSerialMaxStallUs + 100000 + tickUs);
    }
}

// The rule at its edges with a tick: a lateness within the tick and the
// jitter ends the wait, beyond them the deadline moves on by what the tick
// does not explain; after a move only a lateness beyond any tick moves it
// again.
TEST(TimerTick, LateWakeUpsBeyondTheTickMoveTheDeadlineOn) {
    const struct {
        long long now, tickUs;
        serial_wait_t before;
        bool goesOn;
        serial_wait_t after;
    } cases[] = {
        {1000 + 15000 + kSerialLateWakeUs, 15000, {1000, 0, false}, false, {1000, 0, false}},  // within the tick
        {41000, 15000, {1000, 0, false}, true, {66000, 40000, true}},                          // beyond it
        {1000 + kSerialMaxTickUs, 0, {1000, 5000, true}, false, {1000, 5000, true}},           // a moved deadline
        {1001 + kSerialMaxTickUs, 0, {1000, 5000, true}, true, {41002, 25001, true}},          // a stall after it
        {1001 + kSerialMaxTickUs, 19000, {1000, 0, true}, false, {1000, 0, true}},  // the tick beyond the floor
        {1000 + 23000, 19000, {1000, 0, true}, true, {24000 + 4000, 23000, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " with tick " << c.tickUs);
        serial_wait_t wait = c.before;
        EXPECT_EQ(serial_wait_goes_on(c.now, c.tickUs, &wait), c.goesOn);
        EXPECT_EQ(wait.deadline, c.after.deadline);
        EXPECT_EQ(wait.stalledUs, c.after.stalledUs);
        EXPECT_EQ(wait.moved, c.after.moved);
    }
}

const std::string kShim = COARSE_TIMER_LIB;

// The program under the preloaded timer.  A sanitized build wants its
// runtime first among the libraries: it is told that the timer comes first.
std::vector<std::string> underTick(long long tickUs, bool finePauses, std::vector<std::string> argv) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {
        "/usr/bin/env", "COARSE_TIMER_TICK_US=" + std::to_string(tickUs),
        "COARSE_TIMER_FINE_PAUSES=" + std::string(finePauses ? "1" : "0"), "LD_PRELOAD=" + kShim,
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
    env.insert(env.end(), argv.begin(), argv.end());
    return env;
}

// The serial code itself, on a pty nobody answers, under ticks of 1, 10 and
// 15.6 ms: the typical read (the median of eight, as the machine may hold one
// up) ends within a tick and a little after its window, none before it.
TEST(TimerTick, SilentReadOnAPtyUnderCoarseTicks) {
    for (const long long tickUs : {0LL, 1000LL, 10000LL, 15625LL}) {
        SCOPED_TRACE(tickUs);
        Pty pty = openPty();
        ASSERT_GE(pty.master, 0);
        const RunResult r = runProcess(underTick(tickUs, false, {READ_TIMER_BIN, pty.slave, "8", "16"}), 60000);
        closePty(pty);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string word;
        long long measured = -1;
        lines >> word >> measured;
        ASSERT_EQ(word, "tick") << r.out;
        // The port saw the timer that was put under it.
        if (tickUs > 0) {
            EXPECT_GE(measured, tickUs / 2) << r.out;
            EXPECT_LE(measured, tickUs + 1500) << r.out;
        }
        std::vector<long long> costs;
        for (long long us; lines >> us;) costs.push_back(us);
        ASSERT_EQ(costs.size(), 8u) << r.out;
        std::sort(costs.begin(), costs.end());
        EXPECT_GE(costs.front(), kWindowUs) << "a read ended before its window";
        EXPECT_LE(costs[costs.size() / 2], kWindowUs + tickUs + 1500) << r.out;
    }
}

// The demo write against the simulated board behind its line, with the waits
// for the line on ticks of 10 and 15.6 ms (the pauses keep their time, so
// that what is measured is the waits), stays within a tenth of its time with
// fine timers.  The best of two runs each, as the machine may hold one up.
TEST(TimerTick, DemoWriteUnderCoarseTicksKeepsItsTime) {
    const auto bestOfTwo = [](long long tickUs) {
        double best = 1e9;
        for (int run = 0; run < 2; ++run) {
            TempDir dir("timer-tick");
            Boardsim board = startBoardsim(BOARDSIM_BIN, dir.path + "/port", {"--line", "--busy", "5"});
            EXPECT_GE(board.pid, 0);
            if (board.pid < 0) return best;
            const RunResult r = runProcess(
                underTick(tickUs, true, {CHEXFLASH_BIN, "-c", "write", "-f", DEMO_CHEX, "-p", dir.path + "/port"}),
                60000);
            stopBoardsim(board);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find(" 289(OK)"), std::string::npos) << r.out;
            best = std::min(best, r.seconds);
        }
        return best;
    };
    const double fine = bestOfTwo(0);
    for (const long long tickUs : {10000LL, 15625LL}) {
        const double coarse = bestOfTwo(tickUs);
        EXPECT_LE(coarse, 1.1 * fine) << "tick " << tickUs << " us: " << coarse << " s, fine " << fine << " s";
    }
}

}  // namespace
