// boardsim with a line of finite speed, reached through a real pty whose
// speed the test sets the way the loader does. Times are checked against
// the ideal schedule: never early, and late only by what a loaded machine
// adds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_bytes.h"
#include "line.h"
#include "line_speed.h"
#include "proc_util.h"

namespace {

// One byte time in microseconds.
double byteUs(uint32_t speed) { return 10.0 * 1e6 / speed; }

// Slack for the test's own clock reads: the board's schedule is exact, the
// test reads its clock a little before it writes.
constexpr int64_t kEarlyUs = 50;
// A loaded machine wakes the reader late now and then.
constexpr int64_t kLateUs = 20000;

// Reads one byte; stores when it arrived.
std::string recvOne(int fd, int64_t *at) {
    std::string got = recv_bytes(fd, 1, 3000);
    *at = us_now();
    return got;
}

struct lineBoard {
    Boardsim b;
    int fd = -1;
    ~lineBoard() {
        if (fd >= 0) close(fd);
        stopBoardsim(b);
    }
};

// Starts boardsim with the extra arguments, opens the link and sets speed.
void openBoard(lineBoard *lb, std::vector<std::string> args, uint32_t speed) {
    lb->b = start_board(std::move(args));
    ASSERT_EQ(lb->b.ready, lb->b.link);
    lb->fd = open_link(lb->b.link);
    ASSERT_GE(lb->fd, 0);
    ASSERT_TRUE(setLineSpeed(lb->fd, speed));
}

TEST(BoardsimLine, PageWriteIsAnsweredAfterItsLineTimeAndTheBusyTime) {
    lineBoard lb;
    openBoard(&lb, {"--line", "--busy", "20", "--mode", "boot"}, 19200);
    const double t = byteUs(19200);
    uint8_t data[kBoardPageSize];
    trickyPage(data, 3);
    const struct {
        std::string cmd;
        std::string reply;
        double idealUs;
    } steps[] = {
        {cmdSelect(5), "\r", 4 * t},
        {cmdErase(), "\r", 6 * t + 20000},
        // 263 bytes (137 ms) across, 20 ms to program, 1 byte back.
        {cmdWrite(data), "\r", 264 * t + 20000},
        {kCmdChecksum, be32(boardsimPageChecksum(data)), 7 * t},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.cmd.size());
        int64_t t0 = us_now();
        ASSERT_TRUE(send_bytes(lb.fd, s.cmd));
        std::string got = recv_bytes(lb.fd, s.reply.size(), 3000);
        int64_t took = us_now() - t0;
        EXPECT_EQ(got, s.reply);
        EXPECT_GE(took, static_cast<int64_t>(s.idealUs) - kEarlyUs);
        EXPECT_LE(took, static_cast<int64_t>(s.idealUs) + kLateUs);
    }
}

TEST(BoardsimLine, AnAdapterHoldsEachAnswerForItsLatency) {
    lineBoard lb;
    openBoard(&lb, {"--line", "--rx-latency", "16", "--mode", "boot"}, 19200);
    const double t = byteUs(19200);
    const struct {
        std::string cmd;
        size_t reply;
        double idealUs;
    } steps[] = {
        // 3 bytes across, then the answer's first byte starts the timer.
        {cmdSelect(5), 1, 4 * t + 16000},
        // The 4 checksum bytes have all crossed when it runs out: one hand-over.
        {kCmdChecksum, 4, 4 * t + 16000},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.reply);
        int64_t t0 = us_now();
        ASSERT_TRUE(send_bytes(lb.fd, s.cmd));
        EXPECT_EQ(recv_bytes(lb.fd, s.reply, 3000).size(), s.reply);
        int64_t took = us_now() - t0;
        EXPECT_GE(took, static_cast<int64_t>(s.idealUs) - kEarlyUs);
        EXPECT_LE(took, static_cast<int64_t>(s.idealUs) + kLateUs);
    }
}

TEST(BoardsimLine, ReplyBytesArriveOneByteTimeApartAtTheSpeedSetLast) {
    lineBoard lb;
    openBoard(&lb, {"--line"}, 19200);
    // The host changes its mind after opening; the board follows.
    ASSERT_TRUE(setLineSpeed(lb.fd, 2400));
    const double t = byteUs(2400);  // 4.2 ms
    int64_t t0 = us_now();
    ASSERT_TRUE(send_bytes(lb.fd, "mci."));
    std::vector<int64_t> at(kBoardSerialLen);
    std::string got;
    for (size_t k = 0; k < kBoardSerialLen; k++) got += recvOne(lb.fd, &at[k]);
    EXPECT_EQ(got, kBoardDefaultSerial);
    for (size_t k = 0; k < kBoardSerialLen; k++) {
        // 4 bytes across, then one byte time for each reply byte.
        int64_t ideal = t0 + static_cast<int64_t>((4 + k + 1) * t);
        EXPECT_GE(at[k], ideal - kEarlyUs) << k;
        EXPECT_LE(at[k], ideal + kLateUs) << k;
    }
    EXPECT_GE(at[kBoardSerialLen - 1] - at[0], static_cast<int64_t>(11 * t) - 2000);
}

TEST(BoardsimLine, ManyPagesSentAtOnceEndOnTheIdealSchedule) {
    // 250 pages of address and write commands written in one go, as into an
    // adapter's deep FIFO: more bytes than the board's ring holds, each page
    // saved to the flash file on the way.
    const uint32_t speed = 230400;
    const uint32_t pages = 250;
    const int busyMs = 2;
    lineBoard lb;
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    openBoard(&lb, {"--line", "--busy", std::to_string(busyMs), "--mode", "boot", "--flash-out", dir + "/f.bin"},
              speed);
    std::string all;
    std::string flash(kBoardFlashSize, '\xFF');
    uint8_t data[kBoardPageSize];
    for (uint32_t p = 0; p < pages; p++) {
        trickyPage(data, static_cast<uint8_t>(p));
        all += cmdSelect(p) + cmdWrite(data);
        flash.replace(p * kBoardPageSize, kBoardPageSize, reinterpret_cast<const char *>(data), kBoardPageSize);
    }
    int64_t t0 = us_now();
    ASSERT_TRUE(send_bytes(lb.fd, all));
    std::string got = recv_bytes(lb.fd, 2 * pages - 1, 10000);
    int64_t lastAt = 0;
    got += recvOne(lb.fd, &lastAt);
    EXPECT_EQ(got, std::string(2 * pages, '\r'));
    // Every byte back to back, then the last page's busy time and its reply.
    int64_t ideal = t0 + static_cast<int64_t>((all.size() + 1) * byteUs(speed)) + busyMs * 1000;
    EXPECT_GE(lastAt, ideal - kEarlyUs);
    EXPECT_LE(lastAt, ideal + kLateUs);
    // The file is saved before the board takes its next byte.
    ASSERT_TRUE(send_bytes(lb.fd, kCmdChecksum));
    EXPECT_EQ(recv_bytes(lb.fd, 4, 3000).size(), 4u);
    EXPECT_TRUE(readFile(dir + "/f.bin") == flash);
}

TEST(BoardsimLine, BoardVanishesWhenItsByteHasCrossedNotBefore) {
    // The board handles bytes ahead of their time; what it does must still
    // show at their time: the answer to "S." is out before the 42nd byte has
    // crossed, and the line closes only then.
    lineBoard lb;
    openBoard(&lb, {"--line", "--vanish-after", "42"}, 19200);
    const double t = byteUs(19200);
    int64_t t0 = us_now();
    ASSERT_TRUE(send_bytes(lb.fd, "S." + std::string(40, 'x')));
    EXPECT_EQ(recv_bytes(lb.fd, 17, 3000), kBoardIdTarvelin);
    ASSERT_TRUE(line_closed(lb.fd, 3000));
    EXPECT_GE(us_now() - t0, static_cast<int64_t>(42 * t) - kEarlyUs);
    EXPECT_EQ(waitBoardsim(lb.b, IO_TIMEOUT_MS), 3);
}

TEST(BoardsimLine, BoardSpeedMismatchGarblesBothDirections) {
    const struct {
        const char *what;
        bool line;
        uint32_t host;
        bool works;
    } cases[] = {
        {"same speed", true, 19200, true},
        {"2 % off", true, 19584, true},
        {"half speed", true, 9600, false},
        {"six times", true, 115200, false},
        {"instant line, double speed", false, 38400, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lineBoard lb;
        std::string dir = make_temp_dir();
        std::vector<std::string> args = {"--board-speed", "19200", "--log", dir + "/wire.log"};
        if (c.line) args.push_back("--line");
        openBoard(&lb, args, c.host);
        ASSERT_TRUE(send_bytes(lb.fd, ".S."));
        std::string got = recv_bytes(lb.fd, 17, c.works ? 3000 : 300);
        if (c.works) {
            EXPECT_EQ(got, kBoardIdTarvelin);
        } else {
            EXPECT_EQ(got, "");
        }
        EXPECT_EQ(stopBoardsim(lb.b), 0);
        // The log shows what the board heard.
        char heard[32];
        std::snprintf(heard, sizeof heard, "> %02X %02X %02X", lineUartReceive('.', c.host, 19200),
                      lineUartReceive('S', c.host, 19200), lineUartReceive('.', c.host, 19200));
        std::string log = readFile(dir + "/wire.log");
        EXPECT_EQ(log.substr(0, log.find('\n')), heard);
    }
}

TEST(BoardsimLine, BoardRepliesReachAMismatchedHostGarbled) {
    // The host asks at the board's speed, then switches to half of it before
    // the (delayed) answer comes.
    lineBoard lb;
    openBoard(&lb, {"--line", "--board-speed", "19200", "--delay", "300"}, 19200);
    ASSERT_TRUE(send_bytes(lb.fd, "S."));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(setLineSpeed(lb.fd, 9600));
    std::string expect;
    for (char ch : std::string(kBoardIdTarvelin)) expect += static_cast<char>(lineUartReceive(ch, 19200, 9600));
    EXPECT_EQ(recv_bytes(lb.fd, expect.size(), 3000), expect);
    EXPECT_NE(expect, kBoardIdTarvelin);
}

}  // namespace
