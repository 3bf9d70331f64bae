// The serial link over real pseudo-terminals; the test holds the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "interface.h"
#include "platform/serial_port.h"
#include "platform/serial_wait.h"
#include "platform/timer_slack.h"
#include "process.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

class SerialLink : public ::testing::Test {
  protected:
    Pty pty;
    void SetUp() override {
        // As chexflash does where it starts: the waits are timed below.
        timer_slack_minimise();
        pty = openPty();
        ASSERT_GE(pty.master, 0);
        ASSERT_EQ(OpenSerialPort(pty.slave.c_str()), 1);
        ASSERT_EQ(SetBaudRate(19200), 1);
    }
    void TearDown() override { closePty(pty); }
};

const uint8_t kAwkward[] = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF, 0x03, 0x1A, 0x04, 0x1C, 'A'};

TEST_F(SerialLink, BytesPassUnchangedBothWays) {
    send_message2(kAwkward, sizeof kAwkward);
    const auto got = readFor(pty.master, sizeof kAwkward, 500);
    ASSERT_EQ(got, std::vector<unsigned char>(kAwkward, kAwkward + sizeof kAwkward));

    ASSERT_TRUE(writeAll(pty.master, kAwkward, sizeof kAwkward));
    uint8_t buf[sizeof kAwkward] = {};
    EXPECT_EQ(read_message(sizeof kAwkward, buf), static_cast<int>(sizeof kAwkward));
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + sizeof buf), got);
}

TEST_F(SerialLink, SilentLineCostsOneTimeoutAndKeepsTheBuffer) {
    uint8_t buf[17];
    std::memset(buf, 0xA5, sizeof buf);
    const auto start = Clock::now();
    EXPECT_EQ(read_message(17, buf), 0);
    const double ms = msSince(start);
    EXPECT_GE(ms, 20.0);
    EXPECT_LT(ms, 250.0) << "one time-out for the whole reply, not one per byte";
    for (uint8_t b : buf) EXPECT_EQ(b, 0xA5);
}

TEST_F(SerialLink, ShortReplyStopsAndKeepsTheRest) {
    const uint8_t two[] = {'O', 'K'};
    ASSERT_TRUE(writeAll(pty.master, two, 2));
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(read_message(4, buf), 2);
    EXPECT_EQ(buf[0], 'O');
    EXPECT_EQ(buf[1], 'K');
    EXPECT_EQ(buf[2], 9);
    EXPECT_EQ(buf[3], 9);
}

TEST_F(SerialLink, ZeroOrNegativeCountTouchesNothing) {
    const uint8_t one = 'x';
    ASSERT_TRUE(writeAll(pty.master, &one, 1));
    usleep(20000);
    uint8_t buf[2] = {7, 7};
    for (int cnt : {0, -1, -100}) {
        const auto start = Clock::now();
        EXPECT_EQ(read_message(cnt, buf), 0);
        EXPECT_LT(msSince(start), 10.0);
    }
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(ChkSerialInput(), 1u) << "the waiting byte must still be there";
}

TEST_F(SerialLink, SendStopsAtNulAndCountedSendCarriesNuls) {
    send_message("");
    send_message("S.\0hidden");
    const uint8_t withNuls[] = {'D', 0, 0, 'c'};
    send_message2(withNuls, 4);
    send_message2(withNuls, 0);
    send_message2(withNuls, -3);
    const auto got = readFor(pty.master, 100, 200);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string("S.D\0\0c", 6));
}

TEST_F(SerialLink, EmptyInputDropsOneBytePerPass) {
    uint8_t fifty[50];
    std::memset(fifty, 'z', sizeof fifty);
    ASSERT_TRUE(writeAll(pty.master, fifty, sizeof fifty));
    usleep(20000);
    ASSERT_EQ(ChkSerialInput(), 50u);
    EmptyInput(20);
    EXPECT_EQ(ChkSerialInput(), 30u);

    EmptyInput(30);
    const auto start = Clock::now();
    EmptyInput(20);
    EXPECT_GE(msSince(start), 20.0) << "twenty passes of 1 ms even on a silent line";
    EXPECT_EQ(ChkSerialInput(), 0u);
}

// Timed waits are measured several times and the best run is held to the
// upper bound, so that a busy machine cannot fail them; no run may end early.
// A pseudo-terminal tells no adapter latency: the link allows the default.
TEST_F(SerialLink, SilentReadWaitsTheWholeTimeOutAndNoMore) {
    EXPECT_EQ(AdapterLatencyMs(), -1);
    const double timeout = kReadTotalTimeoutMultiplier * 1 + kReadTotalTimeoutConstant + kDefaultAdapterLatencyMs;
    double best = 1e9;
    for (int run = 0; run < 10; ++run) {
        uint8_t b = 0;
        const auto start = Clock::now();
        EXPECT_EQ(read_message(1, &b), 0);
        const double ms = msSince(start);
        EXPECT_GE(ms, timeout);
        best = std::min(best, ms);
    }
    EXPECT_LT(best, timeout + 1.0);
}

TEST_F(SerialLink, DrainPassesKeepAOneMillisecondCadence) {
    double best = 1e9;
    for (int run = 0; run < 10; ++run) {
        const auto start = Clock::now();
        EmptyInput(20);
        const double ms = msSince(start);
        EXPECT_GE(ms, 20.0);
        best = std::min(best, ms);
    }
    EXPECT_LT(best, 20.5) << "twenty passes, not twenty times (1 ms + the lateness of a wake-up)";
}

// A pty takes a whole page at once, as a USB adapter's buffer does; the
// board behind it only has the command once 263 bytes at 19200 (137 ms) have
// crossed the line, and the wait for its answer counts from then.
TEST_F(SerialLink, ReplyTimeOutCountsFromWhenTheCommandHasCrossedTheLine) {
    constexpr double kLineMs = 263 * 10 * 1000.0 / 19200;
    const double timeout = kReadTotalTimeoutMultiplier * 1 + kReadTotalTimeoutConstant + kDefaultAdapterLatencyMs;
    struct Case {
        double replyAtMs;  // after the write
        bool taken;
    };
    // The third as a USB adapter holds it: past the board's 26 ms, within the allowance.
    const Case cases[] = {
        {100.0, true}, {kLineMs + 12.0, true}, {kLineMs + timeout - 6.0, true}, {kLineMs + timeout + 14.0, false}};
    uint8_t page[263];
    for (size_t i = 0; i < sizeof page; ++i) page[i] = static_cast<uint8_t>(i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.replyAtMs);
        const auto start = Clock::now();
        std::thread board([&] {
            readFor(pty.master, sizeof page, 1000);
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(c.replyAtMs * 1000)));
            writeAll(pty.master, "k", 1);
        });
        send_message2(page, sizeof page);
        uint8_t b = 0;
        const int n = read_message(1, &b);
        const double ms = msSince(start);
        board.join();
        if (c.taken) {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(b, 'k');
            EXPECT_GE(ms, c.replyAtMs);
            EXPECT_LT(ms, c.replyAtMs + 10.0) << "taken when it arrives, not at the end of a wait";
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_GE(ms, kLineMs + timeout);
            EXPECT_LT(ms, c.replyAtMs);
            usleep(30000);
            EmptyInput(2);
        }
        // The next case starts on a clear line.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<long>(kLineMs) + 1));
    }
}

// When a wait is over, with a fine timer: on time it ends; a wake-up more
// than 2 ms late moves the deadline on by its lateness, until 1 s of such
// allowances in all.
TEST(SerialWait, LateWakeUpsMoveTheDeadlineOnWithinABound) {
    const struct {
        long long now, deadline, stalledBefore;
        bool goesOn;
        long long deadlineAfter, stalledAfter;
    } cases[] = {
        {999, 1000, 0, true, 1000, 0},                                                     // before the deadline
        {1000, 1000, 0, false, 1000, 0},                                                   // on time
        {1000 + kSerialLateWakeUs, 1000, 0, false, 1000, 0},                               // late within the jitter
        {41000, 1000, 0, true, 81000, 40000},                                              // 40 ms late
        {41000, 1000, kSerialMaxStallUs - 40000, true, 81000, kSerialMaxStallUs},          // up to the bound
        {41000, 1000, kSerialMaxStallUs - 39999, false, 1000, kSerialMaxStallUs - 39999},  // past it
    };
    // A port without time-outs still gets a bound, and none waits past a minute.
    EXPECT_EQ(serial_total_timeout_ms(0, 0), 1000);
    EXPECT_EQ(serial_total_timeout_ms(1, 25), 26);
    EXPECT_EQ(serial_total_timeout_ms(0, 100000), 60000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.now);
        serial_wait_t wait = {c.deadline, c.stalledBefore, false};
        EXPECT_EQ(serial_wait_goes_on(c.now, 0, &wait), c.goesOn);
        EXPECT_EQ(wait.deadline, c.deadlineAfter);
        EXPECT_EQ(wait.stalledUs, c.stalledAfter);
    }
}

// A machine that stalls (a virtual machine whose CPU the host takes away)
// stops the board simulated on it as well as the reader: the board's answer,
// due inside the window, comes just after both run again, past the reader's
// deadline.  The time the reader did not run does not count towards its
// wait; a silent line still ends its wait, only that much later.  The stall
// is a real-time process that keeps the reader's CPU for 100 ms from inside
// its wait (a stopped process would not do: its wait starts again when it is
// continued); the test plays the board, which answers once the CPU is free.
TEST_F(SerialLink, TimeTheReaderDidNotRunDoesNotCountTowardsTheWindow) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2 || !CPU_ISSET(0, &all)) GTEST_SKIP() << "needs a second CPU";
    // Real-time scheduling needs root, and some containers refuse it to root too.
    const pid_t probe = fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        const sched_param fifo = {1};
        _exit(sched_setscheduler(0, SCHED_FIFO, &fifo) == 0 ? 0 : 1);
    }
    int probed = 0;
    ASSERT_EQ(waitpid(probe, &probed, 0), probe);
    if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0) GTEST_SKIP() << "needs real-time scheduling, to stall a CPU";
    const double window = kReadTotalTimeoutMultiplier * 1 + kReadTotalTimeoutConstant + kDefaultAdapterLatencyMs;
    constexpr int kStallAtMs = 10;
    constexpr int kStallMs = 100;  // the reader's deadline passes meanwhile
    cpu_set_t cpu0, others = all;
    CPU_ZERO(&cpu0);
    CPU_SET(0, &cpu0);
    CPU_CLR(0, &others);
    ASSERT_EQ(sched_setaffinity(0, sizeof others, &others), 0);
    // Every CPU again when the test ends, whichever way.
    struct Restore {
        const cpu_set_t &all;
        ~Restore() { sched_setaffinity(0, sizeof all, &all); }
    } restore{all};
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the board answers once it runs again" : "a silent line");
        const auto start = Clock::now();
        const pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            sched_setaffinity(0, sizeof cpu0, &cpu0);
            uint8_t b = 0;
            const int n = read_message(1, &b);
            const double ms = msSince(start);
            // 0: the answer taken; 1: nothing came, within a bound; 2: anything else.
            if (n == 1 && b == 'k') _exit(0);
            _exit(n == 0 && ms < kStallAtMs + 3.0 * kStallMs + window ? 1 : 2);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(kStallAtMs));
        const pid_t stall = fork();
        ASSERT_GE(stall, 0);
        if (stall == 0) {
            sched_setaffinity(0, sizeof cpu0, &cpu0);
            const sched_param fifo = {1};
            if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) _exit(3);
            const auto until = Clock::now() + std::chrono::milliseconds(kStallMs);
            while (Clock::now() < until) {
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(stall, &status, 0), stall);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stall did not run in real time";
        ASSERT_GT(msSince(start), window + 2.0);
        if (answers) {
            usleep(3000);
            writeAll(pty.master, "k", 1);
        }
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), answers ? 0 : 1);
        EmptyInput(2);
    }
}

TEST_F(SerialLink, AcceptsAnySpeedThePortTakes) {
    for (uint32_t rate : {19200u, 115200u, 250000u, 1000000u}) EXPECT_EQ(SetBaudRate(rate), 1) << rate;
    EXPECT_EQ(SetBaudRate(0), 0);
    EXPECT_EQ(SetBaudRate(0xFFFFFFFBu), 0);
}

TEST(SerialOpen, MissingNameFailsAndKeepsTheName) {
    const std::string name = "/nonexistent/" + std::string(300, 'p');
    EXPECT_EQ(OpenSerialPort(name.c_str()), -1);
    EXPECT_EQ(SerialPortName(), name);
}

// Whether another program would find the port taken: its open refused
// (TIOCEXCL, for programs that do not run as root) or its lock refused.
bool heldByTheLink(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

TEST(SerialOpen, APortLockedElsewhereIsRefusedAsBusyAndAnOpenPortIsHeld) {
    Pty p = openPty();
    ASSERT_GE(p.master, 0);
    const int other = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(OpenSerialPort(p.slave.c_str()), -1);
    char reason[128];
    EXPECT_EQ(serial_last_error(reason, sizeof reason), serial_error_t::busy) << reason;

    flock(other, LOCK_UN);
    close(other);
    ASSERT_EQ(OpenSerialPort(p.slave.c_str()), 1);
    EXPECT_TRUE(heldByTheLink(p.slave));
    // Opening another port gives the first one up.
    Pty q = openPty();
    ASSERT_GE(q.master, 0);
    ASSERT_EQ(OpenSerialPort(q.slave.c_str()), 1);
    EXPECT_FALSE(heldByTheLink(p.slave));
    EXPECT_TRUE(heldByTheLink(q.slave));
    closePty(p);
    closePty(q);
}

TEST(SerialOpen, RegularFileOpensButRefusesASpeed) {
    const std::string path = testing::TempDir() + "not-a-port" + std::to_string(getpid());
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(OpenSerialPort(path.c_str()), 1);
    EXPECT_FALSE(heldByTheLink(path)) << "only a terminal is taken for the run";
    EXPECT_EQ(SetBaudRate(19200), 0);
    std::remove(path.c_str());
}

TEST(SerialReadFailure, ReportsReopensUnderTheSameNameAndWorksAgain) {
    // The link is opened through a symlink so that the "same name" can lead
    // to a new pseudo-terminal once the first one has hung up.
    Pty first = openPty();
    ASSERT_GE(first.master, 0);
    const std::string link = testing::TempDir() + "chexflash-link-" + std::to_string(getpid());
    unlink(link.c_str());
    ASSERT_EQ(symlink(first.slave.c_str(), link.c_str()), 0);
    ASSERT_EQ(OpenSerialPort(link.c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);

    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(writeAll(first.master, bytes, 5));
    usleep(20000);
    ASSERT_EQ(ChkSerialInput(), 5u);
    closePty(first);  // the board's side vanishes: reads now fail

    Pty second = openPty();
    ASSERT_GE(second.master, 0);
    unlink(link.c_str());
    ASSERT_EQ(symlink(second.slave.c_str(), link.c_str()), 0);

    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    EmptyInput(1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(msSince(start), 1000.0);
    EXPECT_EQ(out.rfind("Bad read result\n", 0), 0u) << out;
    EXPECT_NE(out.find("Input/output error\n"), std::string::npos) << out;

    // Reopened under the link's name, at the kept speed, and held again.
    EXPECT_EQ(SerialPortName(), link);
    EXPECT_TRUE(heldByTheLink(second.slave));
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_TRUE(writeAll(second.master, hello, 2));
    uint8_t buf[2] = {};
    EXPECT_EQ(read_message(2, buf), 2);
    EXPECT_EQ(buf[0], 'h');
    send_message("ok");
    const auto got = readFor(second.master, 2, 500);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ok");

    closePty(second);
    unlink(link.c_str());
}

TEST(SerialReadFailure, RefusedReopenLeavesCallsFailingWithoutHanging) {
    Pty p = openPty();
    ASSERT_GE(p.master, 0);
    ASSERT_EQ(OpenSerialPort(p.slave.c_str()), 1);
    ASSERT_EQ(SetBaudRate(19200), 1);
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_TRUE(writeAll(p.master, bytes, 3));
    usleep(20000);
    ASSERT_EQ(ChkSerialInput(), 3u);
    closePty(p);  // the pty is gone for good: the reopen is refused

    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    EmptyInput(3);
    uint8_t buf[4] = {};
    const int r = read_message(4, buf);
    send_message("still alive");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(msSince(start), 1000.0);
    EXPECT_EQ(r, -1);
    size_t reports = 0;
    for (size_t at = out.find("Bad read result\n"); at != std::string::npos; at = out.find("Bad read result\n", at + 1))
        ++reports;
    EXPECT_EQ(reports, 3u) << out;

    // The drain before a command stops at the first failed read, however
    // many bytes the port last claimed to hold.
    testing::internal::CaptureStdout();
    DropWaitingInput();
    const std::string drained = testing::internal::GetCapturedStdout();
    EXPECT_EQ(drained.find("Bad read result\n"), 0u) << drained;
    EXPECT_EQ(drained.find("Bad read result\n", 1), std::string::npos) << drained;
}

// ---- the terminal as it was found ------------------------------------------

// Terminal settings a port may have before chexflash opens it: a login
// terminal (cooked, HUPCL, 9600, 7E1) and a raw line at 115200 without HUPCL.
struct FoundSettings {
    const char *name;
    void (*make)(termios *t);
};

const FoundSettings kFoundSettings[] = {
    {"cooked",
     [](termios *t) {
         t->c_iflag = ICRNL | IXON | INPCK;
         t->c_oflag = OPOST | ONLCR;
         t->c_cflag = CS7 | PARENB | CREAD | HUPCL;
         t->c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
         t->c_cc[VMIN] = 1;
         t->c_cc[VTIME] = 0;
         cfsetispeed(t, B9600);
         cfsetospeed(t, B9600);
     }},
    {"raw",
     [](termios *t) {
         cfmakeraw(t);
         t->c_cflag &= ~static_cast<tcflag_t>(HUPCL);
         t->c_cc[VMIN] = 0;
         t->c_cc[VTIME] = 3;
         cfsetispeed(t, B115200);
         cfsetospeed(t, B115200);
     }},
};

// Sets the found settings through fd and returns them as the terminal took them.
termios makeFound(int fd, const FoundSettings &f) {
    termios t{};
    tcgetattr(fd, &t);
    f.make(&t);
    tcsetattr(fd, TCSANOW, &t);
    termios took{};
    tcgetattr(fd, &took);
    return took;
}

void expectSameSettings(const termios &was, const termios &now) {
    EXPECT_EQ(now.c_iflag, was.c_iflag);
    EXPECT_EQ(now.c_oflag, was.c_oflag);
    EXPECT_EQ(now.c_cflag, was.c_cflag) << "HUPCL " << ((was.c_cflag & HUPCL) != 0);
    EXPECT_EQ(now.c_lflag, was.c_lflag);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&was));
    EXPECT_EQ(cfgetispeed(&now), cfgetispeed(&was));
    EXPECT_EQ(std::memcmp(now.c_cc, was.c_cc, sizeof was.c_cc), 0);
}

TEST(SerialFoundSettings, AreBackWhenThePortIsClosed) {
    for (const FoundSettings &f : kFoundSettings) {
        SCOPED_TRACE(f.name);
        Pty p = openPty();
        ASSERT_GE(p.master, 0);
        // The test's own descriptor keeps the terminal and lets it look at it.
        const int keep = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(keep, 0);
        const termios found = makeFound(keep, f);

        serial_handle_t h = serial_open(p.slave.c_str());
        ASSERT_NE(h, kSerialInvalid);
        serial_line_t line;
        ASSERT_NE(serial_get_line(h, &line), 0);
        line.baudRate = 250000;
        line.dataBits = 8;
        line.parity = serial_parity_t::none;
        line.parityCheck = false;
        line.flow = serial_flow_t::none;
        ASSERT_NE(serial_set_line(h, &line), 0);
        termios inUse{};
        ASSERT_EQ(tcgetattr(keep, &inUse), 0);
        EXPECT_EQ(inUse.c_cflag & (HUPCL | CSIZE | PARENB), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(inUse.c_lflag & (ICANON | ECHO | ISIG), 0u);

        serial_close(h);
        termios after{};
        ASSERT_EQ(tcgetattr(keep, &after), 0);
        expectSameSettings(found, after);
        close(keep);
        closePty(p);
    }
}

// chexflash against a board that never answers: the run ends (status 1),
// or a second interrupt ends it at once from the signal handler, and either
// way the terminal is as it was before.
TEST(SerialFoundSettings, AreBackWhenARunOfChexflashEnds) {
    for (const bool interrupted : {false, true}) {
        for (const FoundSettings &f : kFoundSettings) {
            SCOPED_TRACE(std::string(f.name) + (interrupted ? ", interrupted twice" : ""));
            Pty p = openPty();
            ASSERT_GE(p.master, 0);
            const int keep = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(keep, 0);
            const termios found = makeFound(keep, f);

            std::atomic<bool> changed{false};
            OutputHook hook;
            if (interrupted) {
                // The first probe is on its way once the state is printed for.
                hook.trigger = "BUFF:";
                hook.action = [&](int pid) {
                    termios inUse{};
                    changed =
                        tcgetattr(keep, &inUse) == 0 && (inUse.c_lflag & ICANON) == 0 && (inUse.c_cflag & HUPCL) == 0;
                    // Stopped meanwhile, so that the second surely finds the first.
                    kill(pid, SIGSTOP);
                    kill(pid, SIGINT);
                    kill(pid, SIGTERM);
                    kill(pid, SIGCONT);
                };
            }
            const RunResult r =
                runProcess({CHEXFLASH_BIN, "-c", "verify", "-p", p.slave, "-s", "19200"}, 20000, "", hook);
            ASSERT_FALSE(r.timedOut);
            if (interrupted) {
                EXPECT_TRUE(changed) << "the run had the port raw";
                EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
                EXPECT_NE(r.err.find("interrupted again: ended at once"), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r.status, 1) << r.out << r.err;
            }
            termios after{};
            ASSERT_EQ(tcgetattr(keep, &after), 0);
            expectSameSettings(found, after);
            close(keep);
            closePty(p);
        }
    }
}

}  // namespace
