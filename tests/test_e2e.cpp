// chexflash run as a process against the simulated board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "boardsim_process.h"
#include "expected_output.h"
#include "process.h"
#include "pty.h"

namespace {

const std::string kChexflash = CHEXFLASH_BIN;
const std::string kBoardsim = BOARDSIM_BIN;
const std::string kChexgen = CHEXGEN_BIN;
constexpr int kRunBound = 20000;  // ms; a run of a few pages takes about one second

// The page code chexgen gives a page: the board's page checksum.
uint32_t pageCode(const uint8_t *page) { return boardsimPageChecksum(page); }

// Image of pages 0, 1 and 503; every byte value, NUL and CR included, appears.
struct Image {
    std::vector<int> pages = {0, 1, 503};
    std::vector<uint8_t> bytes = std::vector<uint8_t>(3 * 256);
    const uint8_t *page(size_t i) const { return &bytes[i * 256]; }
};

Image makeImage() {
    Image img;
    for (size_t i = 0; i < img.bytes.size(); ++i) img.bytes[i] = static_cast<uint8_t>(i * 29 + 3);
    return img;
}

class Run : public ::testing::Test {
  protected:
    TempDir tmp{"chexflash-e2e"};
    const std::string dir = tmp.path;
    const std::string chex = dir + "/image.chex", link = dir + "/ttyPLX", flashOut = dir + "/flash.bin",
                      wireLog = dir + "/wire.log";
    Image img = makeImage();
    Boardsim board;

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        const std::string low = dir + "/low.bin", high = dir + "/high.bin";
        std::ofstream(low, std::ios::binary).write(reinterpret_cast<const char *>(img.page(0)), 512);
        std::ofstream(high, std::ios::binary).write(reinterpret_cast<const char *>(img.page(2)), 256);
        const RunResult gen = runProcess({kChexgen, "-i", low + "@0", "-i", high + "@0x1F700", "-o", chex}, 10000);
        ASSERT_EQ(gen.status, 0) << gen.err;
    }
    void TearDown() override { stopBoardsim(board); }

    void startBoard(std::vector<std::string> args) {
        args.insert(args.end(), {"--flash-out", flashOut, "--log", wireLog});
        board = startBoardsim(kBoardsim, link, args);
        ASSERT_GT(board.pid, 0) << "the simulated board did not start";
    }

    RunResult chexflash(const std::string &command, int bound = kRunBound) {
        return runProcess({kChexflash, "-c", command, "-f", chex, "-p", link}, bound);
    }
    RunResult chexflashHooked(const std::string &command, const OutputHook &hook) {
        return runProcess({kChexflash, "-c", command, "-f", chex, "-p", link}, kRunBound, "", hook);
    }
    RunResult chexflashAt(const std::string &command, long speed) {
        return runProcess({kChexflash, "-c", command, "-f", chex, "-p", link, "-s", std::to_string(speed)}, kRunBound);
    }

    // Every byte the host sent, in order, from the board's wire log.
    std::string hostBytes() {
        std::istringstream log(readFile(wireLog));
        std::string line, out;
        while (std::getline(log, line)) {
            if (line.rfind("> ", 0) != 0) continue;
            std::istringstream hex(line.substr(2));
            std::string byte;
            while (hex >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
        }
        return out;
    }

    std::string flashPage(int page) { return readFile(flashOut).substr(static_cast<size_t>(page) * 256, 256); }
    std::string imagePage(size_t i) { return std::string(reinterpret_cast<const char *>(img.page(i)), 256); }

    // Every page of the image is on the board; `pages` limits it to the first ones.
    void expectImageOnBoard(size_t pages = SIZE_MAX) {
        for (size_t i = 0; i < img.pages.size() && i < pages; ++i) {
            EXPECT_EQ(flashPage(img.pages[i]), imagePage(i)) << img.pages[i];
        }
    }

    std::string head(const char *state, long speed = 0) {
        return std::string(speed == 0 ? "argc: 7 \r\n" : "argc: 9 \r\n") +
               "address extension detected\r\n"
               "Firmware pages in chex:\r\n 0 1 503\r\n"
               "Bootloader section pages in chex:\r\n\r\n"
               "Speed: " +
               std::to_string(speed == 0 ? 19200 : speed) +
               " \r\n"
               "Port: " +
               link +
               " \r\n"
               "Current State: " +
               state + " \r\n" + kBoardSerialNumber;
    }
};

// What follows the head of a write or a verify of the test image that
// succeeds from a board running its firmware.
const std::string kWriteStart = kEnteredBootloader + kWriteHead;
const std::string kWritten = kWriteStart + "   0(OK)   1(OK) 503(OK)";
const std::string kVerified = kEnteredBootloader + kVerifyHead + "   0   1 503\t\nNumber of failed checksum: 0\r\n";

std::string pageCommand(int page, const uint8_t *data) {
    std::string s = {'A', static_cast<char>(page >> 8), static_cast<char>(page & 0xFF)};
    s += "Dcc";
    s.append(reinterpret_cast<const char *>(data), 256);
    const uint32_t code = pageCode(data);
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(code >> shift);
    return s;
}

TEST_F(Run, WriteThenVerifyFromTarvelin) {
    startBoard({});
    const RunResult w = chexflash("write");
    EXPECT_EQ(w.status, 0) << w.out;
    EXPECT_EQ(w.out, head("TARVELIN") + kWritten);

    // On the wire: the erase of page 503 first, then each page with its code
    // most significant byte first, and "E" last.
    std::string expected = std::string("A\x01\xF7") + "D\xBA\xDF\xCC\xFC";
    for (size_t i = 0; i < img.pages.size(); ++i) expected += pageCommand(img.pages[i], img.page(i));
    expected += "E";
    // The board logs what it has read; give it a moment to read the last byte.
    std::string sent;
    for (int i = 0; i < 100 && !(sent = hostBytes()).ends_with(expected); ++i) usleep(20000);
    EXPECT_TRUE(sent.ends_with(expected)) << "the host's bytes do not end with the erase, the pages and E";
    EXPECT_EQ(sent.find("A\x01\xF8"), std::string::npos) << "the bootloader section is never written";

    expectImageOnBoard();
    EXPECT_EQ(flashPage(2), std::string(256, '\xFF'));

    // "E" started the firmware again: verify begins from TARVELIN too.
    const RunResult v = chexflash("verify");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out, head("TARVELIN") + kVerified);
}

// Behind a line of finite speed a page command spends 139 ms on the line at
// 19200 before the board has it, and the board then takes its time to
// program the page; every answer must still be taken.
TEST_F(Run, WriteAndVerifyOverASlowLineWithABusyBoard) {
    for (long speed : {19200L, 57600L, 115200L}) {
        SCOPED_TRACE(speed);
        startBoard({"--line", "--busy", "5"});
        const RunResult w = chexflashAt("write", speed);
        EXPECT_EQ(w.status, 0) << w.out;
        EXPECT_EQ(w.out, head("TARVELIN", speed) + kWritten);
        expectImageOnBoard();

        const RunResult v = chexflashAt("verify", speed);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out, head("TARVELIN", speed) + kVerified);
        stopBoardsim(board);
    }
}

// Behind a USB adapter that holds the board's answers until its 16 ms latency
// timer runs out, a board that takes 14 ms to program a page answers past
// the board's own 26 ms window.  Every verdict still comes from its own
// page's answer: the address answers are no carriage return, and the page
// the board refuses is the only one that fails.
TEST_F(Run, WriteAndVerifyBehindAUsbAdapter) {
    const std::vector<std::string> adapter = {"--line", "--busy",          "14",  "--rx-latency",
                                              "16",     "--address-reply", "0x41"};
    uint8_t blank[256];
    std::memset(blank, 0xFF, sizeof blank);
    char refused[160];
    std::snprintf(refused, sizeof refused,
                  "   0   1chksum error \r\napplied checksum: 0x%04X Checksum received from bootloader: 0x%04X \r\n"
                  " 503\t\nNumber of failed checksum: 1\r\n",
                  pageCode(img.page(1)) >> 16, pageCode(blank) >> 16);
    for (long speed : {19200L, 115200L}) {
        SCOPED_TRACE(speed);
        std::vector<std::string> args = adapter;
        args.insert(args.end(), {"--refuse-write", "1"});
        startBoard(args);
        const RunResult w = chexflashAt("write", speed);
        EXPECT_EQ(w.status, 1) << w.out;
        EXPECT_EQ(w.out, head("TARVELIN", speed) + kWriteStart + "   0(OK)   1(Huston ...!) 503(OK)");
        EXPECT_EQ(w.err, "");
        stopBoardsim(board);
        EXPECT_EQ(flashPage(0), imagePage(0));
        EXPECT_EQ(flashPage(1), std::string(256, '\xFF'));
        EXPECT_EQ(flashPage(503), imagePage(2));

        args = adapter;
        args.insert(args.end(), {"--flash-in", flashOut});
        startBoard(args);
        const RunResult v = chexflashAt("verify", speed);
        EXPECT_EQ(v.status, 1) << v.out;
        EXPECT_EQ(v.out, head("TARVELIN", speed) + kEnteredBootloader + kVerifyHead + refused);
        stopBoardsim(board);
    }
}

// The most common mistake with -s: the board listens at another speed and
// hears garbage.
TEST_F(Run, SpeedTheBoardDoesNotListenAtEndsUnrecognised) {
    startBoard({"--line", "--board-speed", "19200"});
    const RunResult r = chexflashAt("write", 115200);
    EXPECT_EQ(r.status, 1);
    const std::string listing = head("", 115200).substr(0, head("", 115200).find("Current State: "));
    EXPECT_TRUE(r.out.starts_with(listing + "BUFF:")) << r.out;
    EXPECT_TRUE(r.out.ends_with(kUnknownState)) << r.out;
    EXPECT_EQ(flashPage(0), std::string(256, '\xFF'));
}

TEST_F(Run, StartModes) {
    struct {
        const char *mode;
        const char *state;
        const char *entry;
    } modes[] = {
        {"man", "MAN", "Enter bootloader: OK!\r\n"},
        {"boot", "BOOT", ""},
    };
    for (const auto &m : modes) {
        startBoard({"--mode", m.mode});
        const RunResult w = chexflash("write");
        EXPECT_EQ(w.status, 0) << m.mode;
        EXPECT_EQ(w.out, head(m.state) + m.entry + kWriteHead + "   0(OK)   1(OK) 503(OK)") << m.mode;
        stopBoardsim(board);
    }
}

TEST_F(Run, UnrecognisedBoardStopsWithStatusOne) {
    const std::string listing =
        "argc: 7 \r\naddress extension detected\r\nFirmware pages in chex:\r\n 0 1 503\r\n"
        "Bootloader section pages in chex:\r\n\r\nSpeed: 19200 \r\nPort: ";
    struct {
        std::vector<std::string> args;
        const char *tail;
    } cases[] = {
        {{"--mode", "m168"}, "BUFF:m168blsOKCurrent State: UNKNOWN!! Exit! \r\n"},
        {{"--silent"}, "BUFF:BUFF:Current State: UNKNOWN!! Exit! \r\n"},
    };
    for (const auto &c : cases) {
        startBoard(c.args);
        const RunResult r = chexflash("write");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, listing + link + " \r\n" + c.tail);
        stopBoardsim(board);
    }
}

TEST_F(Run, VerifyCountsMismatchesAndShortReplies) {
    startBoard({"--mode", "boot"});
    ASSERT_EQ(chexflash("write").status, 0);
    stopBoardsim(board);

    startBoard({"--mode", "boot", "--flash-in", flashOut, "--bad-checksum", "1", "--short-checksum", "2@503"});
    const RunResult v = chexflash("verify");
    EXPECT_EQ(v.status, 1);
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "Verify Flash:\r\nPage Idx:\r\n"
                  "   0   1chksum error \r\n"
                  "applied checksum: 0x%04X Checksum received from bootloader: 0x%04X \r\n"
                  " 503chksum error \r\n"
                  "applied checksum: 0x%04X Checksum received from bootloader: 0x%04X \r\n"
                  "\t\nNumber of failed checksum: 2\r\n",
                  pageCode(img.page(1)) >> 16, (pageCode(img.page(1)) >> 16) ^ 1, pageCode(img.page(2)) >> 16,
                  pageCode(img.page(2)) >> 16);
    EXPECT_EQ(v.out, head("BOOT") + expected);
}

TEST_F(Run, OutOfSyncStopsBeforeWrongPageIsTouched) {
    struct {
        const char *command;
        const char *drop;
        std::string address;  // the unanswered address command
        const char *tail;
    } cases[] = {
        {"write", "1", std::string("A\x00\x01", 3),
         "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)   1"
         "OUT OF SYNC unable to send address: 0100 \r\n"},
        {"write", "503", "A\x01\xF7", "Erase page 503\r\nOUT OF SYNC unable to send address: 1F700 \r\n"},
        {"verify", "0", std::string("A\x00\x00", 3),
         "Verify Flash:\r\nPage Idx:\r\n   0OUT OF SYNC unable to send address: 0000 \r\n"},
    };
    for (const auto &c : cases) {
        startBoard({"--mode", "boot", "--drop-address-always", c.drop});
        const RunResult r = chexflash(c.command);
        EXPECT_EQ(r.status, 1) << c.command << " " << c.drop;
        EXPECT_EQ(r.out, head("BOOT") + c.tail);
        EXPECT_EQ(r.err.find("is gone"), std::string::npos) << r.err;
        const std::string sent = hostBytes();
        EXPECT_EQ(sent.substr(sent.size() - 6), c.address + c.address) << "nothing follows the two attempts";
        EXPECT_EQ(flashPage(1), std::string(256, '\xFF'));
        stopBoardsim(board);
    }
}

TEST_F(Run, WriteVerdictsMakeTheStatus) {
    struct {
        std::vector<std::string> args;
        const char *pages;
        int status;
    } cases[] = {
        {{"--refuse-write", "1"}, "   0(OK)   1(Huston ...!) 503(OK)", 1},
        {{"--write-reply", "0=0x59"}, "   0something bad:Y   1(OK) 503(OK)", 1},
        {{"--write-extra", "0x4E"}, "   0(OK)   1(OK) 503(OK)", 0},  // "\rN" is still OK
        {{"--refuse-write", "503", "--write-extra", "0x4E"}, "   0(OK)   1(OK) 503something bad:N", 1},
        {{"--silent-from", "6"}, "   0(OK)   1(no answer) 503OUT OF SYNC unable to send address: 1F700 \r\n", 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--mode", "boot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        startBoard(args);
        const RunResult r = chexflash("write");
        EXPECT_EQ(r.status, c.status) << c.pages;
        EXPECT_EQ(r.out, head("BOOT") + kWriteHead + c.pages);
        stopBoardsim(board);
    }
}

TEST_F(Run, UnrecognisedCommandWordIsAUsageError) {
    startBoard({"--mode", "boot"});
    const RunResult r = chexflash("Write");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, head("BOOT") + "usage:\n\t" + kChexflash +
                         " [flags]  < chex_file \r\n"
                         "\tOptional flags:\r\n\t\t-p port: default: /dev/ttyS0\r\n"
                         "\t\t-s speed: default: 19200\r\n\tMandatory flag:\r\n"
                         "\t\t-c command: [verify|write|flood]\r\n");
    const std::string sent = hostBytes();
    EXPECT_EQ(sent.substr(sent.size() - 4), "mci.") << "no E, no page command";
}

// An interrupt is flood's normal end.
TEST_F(Run, FloodSendsOnlyThePatternUntilInterrupted) {
    startBoard({});
    const RunResult r = chexflashHooked("flood", {"Flood serial port", [](int pid) {
                                                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                                      kill(pid, SIGINT);
                                                  }});
    EXPECT_EQ(r.status, 130) << r.err;
    const std::string tail = "Port: " + link + " \r\nFlood serial port\r\n ";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    unsigned long long bytes = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "chexflash: interrupted (SIGINT): flood ended after %llu bytes\n", &bytes), 1)
        << r.err;
    EXPECT_EQ(r.err, "chexflash: interrupted (SIGINT): flood ended after " + std::to_string(bytes) + " bytes\n");
    stopBoardsim(board);
    const std::string sent = hostBytes();
    EXPECT_GT(sent.size(), 69u * 10);
    EXPECT_LE(sent.size(), bytes);
    EXPECT_EQ(sent.find_first_not_of('S'), std::string::npos);
}

// A port that fails its writes (the adapter unplugged, here the board's end of
// the line gone) ends the flood with status 1; the count is what went out.
TEST_F(Run, FloodEndsWhenThePortIsGone) {
    startBoard({"--vanish-after", "700"});
    const std::string log = dir + "/run.jsonl";
    const RunResult r = runProcess({kChexflash, "--log", log, "-c", "flood", "-f", chex, "-p", link}, 10000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Flood serial port\r\n ")) << r.out;
    unsigned long long bytes = 0;
    const std::string lead = "chexflash: " + link + ": Input/output error\n";
    ASSERT_TRUE(r.err.starts_with(lead)) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + lead.size(),
                          "chexflash: the port failed a write: flood ended after %llu bytes\n", &bytes),
              1)
        << r.err;
    const std::string ended = "the port failed a write: flood ended after " + std::to_string(bytes) + " bytes";
    EXPECT_EQ(r.err, lead + "chexflash: " + ended + "\n");
    EXPECT_GE(bytes, 700u);
    // The record says it in the same words.
    EXPECT_EQ(nlohmann::json::parse(readFile(log))["failure"], ended);
}

// Standard output as it always was; standard error says why and what to do.
TEST_F(Run, PortProblemsAreExplainedOnStandardError) {
    const RunResult list = runProcess({kChexflash, "--list-ports"}, kRunBound);
    ASSERT_EQ(list.status, 0);
    std::string ports = "chexflash: no serial ports found\n";
    if (!list.out.empty()) {
        ports = "chexflash: serial ports on this machine:\n";
        std::istringstream in(list.out);
        for (std::string line; std::getline(in, line);) ports += "chexflash:   " + line + "\n";
    }
    struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-p", "/nonexistent/tty"},
         "Unable to open COM port : /nonexistent/tty\r\n",
         "chexflash: /nonexistent/tty: No such file or directory\n" + ports},
        {{"-p", dir + "/ttyGone"},
         "Unable to open COM port : " + dir + "/ttyGone\r\n",
         "chexflash: " + dir + "/ttyGone: No such file or directory\n" + ports},
        // A device that is no serial port.
        {{"-p", "/dev/null"},
         "Unable to set 19200 baud",
         "chexflash: /dev/null: Inappropriate ioctl for device\n"
         "chexflash: /dev/null is not a serial port\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kChexflash, "-c", "verify"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = runProcess(argv, kRunBound);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "argc: " + std::to_string(argv.size()) + " \r\n" + c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The port is ours while a run lasts: a second run on the same port is
// refused at once and names the first; the first loses nothing.
TEST_F(Run, SecondRunOnTheSamePortIsRefusedAndTheFirstUnharmed) {
    startBoard({"--line", "--busy", "20"});
    RunResult second;
    int firstPid = 0;
    const RunResult first = chexflashHooked("write", {"Page Idx:\r\n", [&](int pid) {
                                                          firstPid = pid;
                                                          second = chexflash("write", 5000);
                                                      }});
    ASSERT_GT(firstPid, 0) << first.out;
    EXPECT_EQ(second.status, 1);
    EXPECT_LT(second.seconds, 2.0) << "refused at once";
    EXPECT_EQ(second.out,
              "argc: 7 \r\naddress extension detected\r\nFirmware pages in chex:\r\n 0 1 503\r\n"
              "Bootloader section pages in chex:\r\n\r\nUnable to open COM port : " +
                  link + "\r\n");
    EXPECT_EQ(second.err, "chexflash: " + link +
                              ": Device or resource busy\n"
                              "chexflash: " +
                              link + " is in use by another program: process " + std::to_string(firstPid) +
                              " (chexflash)\n"
                              "chexflash: close that program or let it finish, then run chexflash again\n");

    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, head("TARVELIN") + kWritten);
    EXPECT_EQ(first.err, "") << "the board at the far end of the line is no other user";
    stopBoardsim(board);
    expectImageOnBoard();

    // The port is free again once the run has ended.
    startBoard({"--flash-in", flashOut});
    EXPECT_EQ(chexflash("verify").status, 0);
}

// TIOCEXCL shuts out programs that do not run as root while a run lasts, and
// is given up when it ends, however it ends: it would outlive the process
// while the board's end keeps the line open.
TEST_F(Run, OtherProgramsAreShutOutWhileARunLastsAndNotAfter) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to open the port as another user";
    }
    startBoard({"--mode", "boot", "--line", "--busy", "20"});
    char pts[256] = {};
    ASSERT_GT(readlink(link.c_str(), pts, sizeof pts - 1), 0);
    ASSERT_EQ(chmod(pts, 0666), 0);
    // 0 when an unprivileged program can open the port, else its complaint.
    const auto otherOpen = [&]() -> std::string {
        const RunResult r = runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        "/bin/sh", "-c", "exec 3<>\"$0\"", pts},
                                       5000);
        return r.status == 0 ? "0" : r.err;
    };
    ASSERT_EQ(otherOpen(), "0");
    const struct {
        const char *name;
        int signo;  // sent once the pass has begun; 0: the run goes to its end
        int status;
    } ends[] = {{"to its end", 0, 0}, {"interrupted", SIGINT, 130}};
    for (const auto &e : ends) {
        std::string during;
        const RunResult r = chexflashHooked("write", {"Page Idx:\r\n", [&](int pid) {
                                                          during = otherOpen();
                                                          if (e.signo != 0) kill(pid, e.signo);
                                                      }});
        EXPECT_EQ(r.status, e.status) << e.name << "\n" << r.out << r.err;
        EXPECT_NE(during.find("busy"), std::string::npos) << e.name << ": " << during;
        EXPECT_EQ(otherOpen(), "0") << e.name;
    }
}

// A program that already has the port open is named; the run goes on.
TEST_F(Run, OtherProgramWithThePortOpenIsNamed) {
    startBoard({});
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The pipe's write end closes when the child has become "sleep": only
    // then does it carry that name.
    int started[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fd);
    close(started[1]);
    ASSERT_GT(holder, 0);
    char ignored;
    pollfd p = {started[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the holder did not start";
    ASSERT_EQ(read(started[0], &ignored, 1), 0);
    close(started[0]);
    const RunResult r = chexflash("write");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, head("TARVELIN") + kWritten);
    EXPECT_EQ(r.err, "chexflash: warning: process " + std::to_string(holder) + " (sleep) also has " + link +
                         " open and may take the board's answers\n");
}

// Ctrl-C in the write pass: the pages done stay on stdout, the board stays in
// its bootloader (no "E"), and the status is 128 + SIGINT.
TEST_F(Run, InterruptedWriteSaysWhereItStopped) {
    startBoard({"--line", "--busy", "20"});
    const RunResult r = chexflashHooked("write", {"   0(OK)", [](int pid) { kill(pid, SIGINT); }});
    EXPECT_EQ(r.status, 130);
    const std::string start = head("TARVELIN") + kWriteStart;
    const std::string tail = ": the board is in its bootloader and page 503 is erased; run `write` again\n";
    // The interrupt cuts the wait for page 1's address or for its answer, or
    // comes once page 1 is done.
    const struct {
        std::string pages;
        std::string err;
        size_t done;
    } ends[] = {
        {"   0(OK)   1\r\n", "chexflash: interrupted (SIGINT) in the write pass at page 1, 1 of 3 pages sent" + tail,
         1},
        {"   0(OK)   1\r\n",
         "chexflash: interrupted (SIGINT) in the write pass at page 1, 2 of 3 pages sent, the last without its answer" +
             tail,
         2},
        {"   0(OK)   1(OK)\r\n",
         "chexflash: interrupted (SIGINT) in the write pass at page 503, 2 of 3 pages sent" + tail, 2},
    };
    const auto *end = &ends[0];
    for (const auto &e : ends) {
        if (r.out == start + e.pages && r.err == e.err) end = &e;
    }
    EXPECT_EQ(r.out, start + end->pages);
    EXPECT_EQ(r.err, end->err);
    stopBoardsim(board);
    expectImageOnBoard(end->done);
    EXPECT_EQ(flashPage(503), std::string(256, '\xFF')) << "page 503 stays erased";
    EXPECT_FALSE(hostBytes().ends_with("E")) << "the board stays in its bootloader";
}

// Every signal ends the run within a second, whatever it waits for: here
// the answer to a command that takes seconds to cross a slow line to a board
// that never answers it.  Page commands count from 1: the erase's address,
// the erase, then an address and a write per page.
TEST_F(Run, SignalsEndTheRunWithinASecondOfComing) {
    const std::string pass = kWriteHead;
    const std::string erased = ": the board is in its bootloader and page 503 is erased; run `write` again\n";
    const struct {
        const char *name;
        long speed;
        const char *silentFrom;  // the first page command the board leaves unanswered
        const char *trigger;
        int delayMs;  // after the trigger: well inside the wait for the answer, whose command takes 8.8 s to cross
        int signo;
        bool stdoutGone;
        std::string pages;  // standard output after the head
        std::string err;
    } cases[] = {
        {"a page's answer on a slow line", 300, "4", "Page Idx:\r\n   0", 1500, SIGINT, false, pass + "   0\r\n",
         "chexflash: interrupted (SIGINT) in the write pass at page 0, 1 of 3 pages sent, the last without its "
         "answer" +
             erased},
        {"the last page", 300, "8", " 503", 1500, SIGTERM, false, pass + "   0(OK)   1(OK) 503\r\n",
         "chexflash: interrupted (SIGTERM) in the write pass at page 503, 3 of 3 pages sent, the last without its "
         "answer" +
             erased},
        {"the erase", 60, "2", "Erase page 503\r\n", 300, SIGINT, false, "Erase page 503\r\n",
         "chexflash: interrupted (SIGINT) in the erase of page 503, before any page was sent: the board is in its "
         "bootloader and page 503 may be erased; run `write` again\n"},
        // Standard output into a pipe whose reader has gone (tee, ended by
        // the same Ctrl-C): the run goes on to the interrupt and reports it.
        {"standard output gone", 300, "4", "", 2500, SIGINT, true, "",
         "chexflash: interrupted (SIGINT) in the write pass at page 0, 1 of 3 pages sent, the last without its "
         "answer" +
             erased},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startBoard({"--mode", "boot", "--silent-from", c.silentFrom});
        Clock::time_point signalled{};
        const OutputHook hook = {c.trigger, [&](int pid) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
                                     signalled = Clock::now();
                                     kill(pid, c.signo);
                                 }};
        const RunResult r =
            runProcess({kChexflash, "-c", "write", "-f", chex, "-p", link, "-s", std::to_string(c.speed)}, kRunBound,
                       "", hook, c.stdoutGone);
        const double afterSignal = std::chrono::duration<double>(Clock::now() - signalled).count();
        ASSERT_NE(signalled, Clock::time_point{}) << r.out << r.err;
        EXPECT_LT(afterSignal, 1.0);
        EXPECT_EQ(r.status, 128 + c.signo);
        if (!c.stdoutGone) {
            EXPECT_EQ(r.out, head("BOOT", c.speed) + c.pages);
        }
        EXPECT_EQ(r.err, c.err);
        stopBoardsim(board);
    }
}

// A second interrupt ends the run at once, and the port is not left
// exclusive for the next run.  The process is stopped while both signals are
// sent, so that the second surely finds the first.
TEST_F(Run, SecondInterruptEndsAtOnceAndLeavesThePortUsable) {
    startBoard({"--mode", "boot", "--line", "--busy", "20"});
    const RunResult r = chexflashHooked("write", {"Page Idx:\r\n", [](int pid) {
                                                      kill(pid, SIGSTOP);
                                                      kill(pid, SIGINT);
                                                      kill(pid, SIGTERM);
                                                      kill(pid, SIGCONT);
                                                  }});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "chexflash: interrupted again: ended at once\n");
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "the port cannot be opened again";
    int exclusive = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    close(fd);
    EXPECT_EQ(exclusive, 0) << "the port was left exclusive";
}

// Before any page: nothing on the board has changed.
TEST_F(Run, InterruptBeforeThePassesEndsCleanly) {
    startBoard({"--line"});
    const RunResult r = chexflashHooked("write", {"Port: ", [](int pid) { kill(pid, SIGTERM); }});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // On a stalled machine the signal may come only once the board is in its
    // bootloader.
    const std::string board =
        "chexflash: interrupted (SIGTERM) before any page was sent: the board's flash is unchanged\n";
    const std::string bootloader =
        "chexflash: interrupted (SIGTERM) before any page was sent: the board is in its bootloader, its flash "
        "unchanged; run `write` again\n";
    EXPECT_TRUE(r.err == board || r.err == bootloader) << r.err;
    EXPECT_EQ(r.out.find("Erase page 503"), std::string::npos) << r.out;
}

// An image of no firmware page (here only a bootloader-section page): the
// write still erases page 503, and says that this is all it does.
TEST_F(Run, WriteOfNoFirmwarePageOnlyErasesAndSaysSo) {
    const std::string only = dir + "/only504.chex", bin = dir + "/page.bin";
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(img.page(0)), 256);
    ASSERT_EQ(runProcess({kChexgen, "-i", bin + "@0x1F800", "-o", only}, 10000).status, 0);
    startBoard({"--mode", "boot"});
    const RunResult r = runProcess({kChexflash, "-c", "write", "-f", only, "-p", link}, kRunBound);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Firmware pages in chex:\r\n\r\nBootloader section pages in chex:\r\n 504\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("Current State: BOOT \r\n" + kBoardSerialNumber + kWriteHead)) << r.out;
    EXPECT_EQ(r.err, "chexflash: the image holds no firmware page: this write only erases page 503\n");
    std::string sent;
    for (int i = 0; i < 100 && !(sent = hostBytes()).ends_with("E"); ++i) usleep(20000);
    EXPECT_TRUE(sent.ends_with(std::string("A\x01\xF7") + "D\xBA\xDF\xCC\xFC" + "E")) << "the erase, then E";
}

// Without an answer to the erase, page 503 may still hold the old firmware's
// last page: the pass still writes every page, and the run fails.
TEST_F(Run, UnconfirmedEraseFailsTheRun) {
    startBoard({"--mode", "boot", "--drop-erase"});
    const RunResult w = chexflash("write");
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out, head("BOOT") +
                         "Erase page 503\r\n"
                         "Erase of page 503 not confirmed\r\n"
                         "Write Flash:\r\n"
                         "Page Idx:\r\n"
                         "   0(OK)   1(OK) 503(OK)");
    const std::string erase = std::string("A\x01\xF7") + "D\xBA\xDF\xCC\xFC" + "D\xBA\xDF\xCC\xFC";
    EXPECT_NE(hostBytes().find(erase + pageCommand(0, img.page(0))), std::string::npos)
        << "two erase attempts, then the pages";
    expectImageOnBoard();
}

// ---- the run record of --log FILE -------------------------------------------

using Json = nlohmann::json;

// Every line of the log, parsed.
std::vector<Json> logRecords(const std::string &path) {
    std::vector<Json> records;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
    return records;
}

std::string sha256sum(const std::string &path) {
    const RunResult r = runProcess({"/usr/bin/sha256sum", path}, 10000);
    return r.out.substr(0, 64);
}

// A run's record as far as the board is concerned; `status` is its exit status.
void expectBoardFields(const Json &rec, const char *state, int status) {
    EXPECT_EQ(rec["board_state"], state);
    EXPECT_EQ(rec["serial_number"], "5058332D3030303132333435");  // "PX3-00012345"
    EXPECT_EQ(rec["serial_text"], "PX3-00012345");
    EXPECT_EQ(rec["exit_status"], status);
    EXPECT_GE(rec["duration_s"].get<double>(), 0.0);
    EXPECT_LT(rec["duration_s"].get<double>(), kRunBound / 1000.0);
}

// --log anywhere, even between an option and its value: the run and its
// output are those of the same command without it; one line per run.
TEST_F(Run, LogRecordsEveryRunAndLeavesTheOutputAlone) {
    startBoard({});
    const std::string log = dir + "/runs.jsonl";
    const RunResult w = runProcess({kChexflash, "-c", "--log", log, "write", "-f", chex, "-p", link}, kRunBound);
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, head("TARVELIN") + kWritten);
    EXPECT_EQ(w.err, "");
    const RunResult v = runProcess({kChexflash, "-c", "verify", "-f", chex, "-p", link, "--log=" + log}, kRunBound);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, head("TARVELIN") + kVerified);

    const std::vector<Json> records = logRecords(log);
    ASSERT_EQ(records.size(), 2u);
    const Json &rec = records[0];
    EXPECT_TRUE(
        std::regex_match(rec["time"].get<std::string>(), std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\dZ)")))
        << rec["time"];
    EXPECT_EQ(rec["version"], CHEXFLASH_VERSION);
    EXPECT_EQ(rec["command"], "write");
    EXPECT_EQ(rec["argv"], Json({kChexflash, "-c", "write", "-f", chex, "-p", link}));
    EXPECT_EQ(rec["port"], link);
    EXPECT_EQ(rec["port_by_id"], nullptr);
    EXPECT_EQ(rec["speed"], 19200);
    EXPECT_EQ(rec["image"], chex);
    EXPECT_EQ(rec["image_sha256"], sha256sum(chex));
    EXPECT_EQ(rec["firmware_pages"], 3);
    EXPECT_EQ(rec["bootloader_pages"], 0);
    expectBoardFields(rec, "TARVELIN", 0);
    EXPECT_EQ(rec["bootloader_entered"], true);
    EXPECT_EQ(rec["erase_confirmed"], true);
    EXPECT_EQ(rec["pages_written"], Json({0, 1, 503}));
    for (const char *none :
         {"pages_refused", "pages_unanswered", "pages_bad_reply", "pages_verified", "checksum_failures"}) {
        EXPECT_EQ(rec[none], Json::array()) << none;
    }
    EXPECT_EQ(rec["out_of_sync_page"], nullptr);
    EXPECT_EQ(rec["failure"], nullptr);
    EXPECT_EQ(rec["interrupted"], false);

    EXPECT_EQ(records[1]["command"], "verify");
    EXPECT_EQ(records[1]["pages_verified"], Json({0, 1, 503}));
    EXPECT_EQ(records[1]["pages_written"], Json::array());
    EXPECT_EQ(records[1]["erase_confirmed"], nullptr);
    expectBoardFields(records[1], "TARVELIN", 0);
}

TEST_F(Run, LogRecordsWhyARunFailed) {
    const std::string log = dir + "/runs.jsonl";
    startBoard({"--mode", "boot", "--refuse-write", "1"});
    const RunResult refused = runProcess({kChexflash, "--log", log, "-c", "write", "-f", chex, "-p", link}, kRunBound);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, head("BOOT") + kWriteHead + "   0(OK)   1(Huston ...!) 503(OK)");
    stopBoardsim(board);
    const RunResult closed =
        runProcess({kChexflash, "--log", log, "-c", "write", "-f", chex, "-p", dir + "/ttyGone"}, kRunBound);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.out,
              "argc: 7 \r\naddress extension detected\r\nFirmware pages in chex:\r\n 0 1 503\r\n"
              "Bootloader section pages in chex:\r\n\r\nUnable to open COM port : " +
                  dir + "/ttyGone\r\n");

    // An image from a FIFO is loaded once: its bytes cannot be read again
    // to hash them, and opening the FIFO anew would wait for a writer.
    const std::string fifo = dir + "/image.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        const std::string text = readFile(chex);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            writeAll(fd, text.data(), text.size());
            ::close(fd);
        }
    });
    const RunResult piped =
        runProcess({kChexflash, "--log", log, "-c", "verify", "-f", fifo, "-p", dir + "/ttyGone"}, kRunBound);
    writer.join();
    EXPECT_FALSE(piped.timedOut);
    EXPECT_EQ(piped.status, 1);

    const std::vector<Json> records = logRecords(log);
    ASSERT_EQ(records.size(), 3u);
    const Json &f = records[2];
    EXPECT_EQ(f["image_sha256"], nullptr);
    EXPECT_EQ(f["firmware_pages"], 3);
    EXPECT_EQ(f["failure"], "the port does not exist");
    const Json &r = records[0];
    expectBoardFields(r, "BOOT", 1);
    EXPECT_EQ(r["bootloader_entered"], true);
    EXPECT_EQ(r["pages_written"], Json({0, 503}));
    EXPECT_EQ(r["pages_refused"], Json({1}));
    EXPECT_EQ(r["failure"], "page 1 refused by the board");
    EXPECT_EQ(r["interrupted"], false);

    const Json &c = records[1];
    EXPECT_EQ(c["port"], dir + "/ttyGone");
    EXPECT_EQ(c["image_sha256"], sha256sum(chex)) << "the image was read before the port";
    EXPECT_EQ(c["exit_status"], 1);
    EXPECT_EQ(c["failure"], "the port does not exist");
    for (const char *notReached : {"board_state", "serial_number", "bootloader_entered", "erase_confirmed"}) {
        EXPECT_EQ(c[notReached], nullptr) << notReached;
    }
    EXPECT_EQ(c["pages_written"], Json::array());
}

// Ctrl-C in the write pass: the record is written on the way out and holds
// the pages that stdout shows as done.
TEST_F(Run, LogRecordsAnInterruptedRun) {
    startBoard({"--line", "--busy", "20"});
    const std::string log = dir + "/runs.jsonl";
    const RunResult r = runProcess({kChexflash, "-c", "write", "-f", chex, "-p", link, "--log", log}, kRunBound, "",
                                   {"   0(OK)", [](int pid) { kill(pid, SIGINT); }});
    EXPECT_EQ(r.status, 130);
    const std::vector<Json> records = logRecords(log);
    ASSERT_EQ(records.size(), 1u);
    const Json &rec = records[0];
    expectBoardFields(rec, "TARVELIN", 130);
    EXPECT_EQ(rec["interrupted"], true);
    const Json done = r.out.ends_with("   1(OK)\r\n") ? Json({0, 1}) : Json({0});
    EXPECT_EQ(rec["pages_written"], done) << r.out;
    EXPECT_EQ(rec["failure"], "interrupted in the write pass, " + std::to_string(done.size()) + " of 3 pages done");
}

// Eight processes append to one log at once, twenty runs each: every record
// is there, whole, on a line of its own.
TEST_F(Run, EightProcessesAppendingAtOnceLoseNothing) {
    const std::string log = dir + "/runs.jsonl";
    constexpr int kProcesses = 8, kRuns = 20;
    const std::string script = "for i in $(seq " + std::to_string(kRuns) +
                               "); do \"$0\" --log \"$1\" -c write -f \"$2\" -p \"$3\"-$i >/dev/null 2>&1; done";
    RunResult results[kProcesses];
    std::vector<std::thread> threads;
    for (int p = 0; p < kProcesses; ++p) {
        threads.emplace_back([&, p] {
            // Within the test's own time limit: a run that finds no port ends at once.
            results[p] =
                runProcess({"/bin/sh", "-c", script, kChexflash, log, chex, dir + "/gone" + std::to_string(p)}, 60000);
        });
    }
    for (std::thread &t : threads) t.join();
    for (const RunResult &r : results) {
        EXPECT_FALSE(r.timedOut);
        EXPECT_GE(r.status, 0) << "the shell exited by itself";
    }
    std::vector<Json> records;
    ASSERT_NO_THROW(records = logRecords(log));
    ASSERT_EQ(records.size(), static_cast<size_t>(kProcesses * kRuns));
    std::set<std::string> ports;
    for (const Json &rec : records) ports.insert(rec["port"].get<std::string>());
    EXPECT_EQ(ports.size(), records.size()) << "every run once";
}

// ---- the event stream of --events PATH --------------------------------------

std::vector<Json> events(const std::string &text) {
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}

std::vector<std::string> eventNames(const std::vector<Json> &stream) {
    std::vector<std::string> names;
    for (const Json &e : stream) names.push_back(e["event"]);
    return names;
}

// Each way a run fails is told by the step that met it, in one wording: the
// record's failure and the stream's reason are the same words.
TEST_F(Run, RecordAndStreamSayWhyEachRunFailed) {
    // Page 0's second line fails its checksum: the image loads, not whole.
    std::string text = readFile(chex);
    const std::size_t line = text.find('\n') + 1, end = text.find('\n', line);
    text[end - 1] = text[end - 1] == '0' ? '1' : '0';
    const std::string damaged = dir + "/damaged.chex", flashIn = dir + "/flash-in.bin";
    ASSERT_TRUE(writeFile(damaged, text));
    // A board that holds the image already.
    std::string flash(131072, '\xFF');
    for (size_t i = 0; i < img.pages.size(); ++i)
        flash.replace(static_cast<size_t>(img.pages[i]) * 256, 256, imagePage(i));
    ASSERT_TRUE(writeFile(flashIn, flash));

    const struct {
        std::vector<std::string> board;  // none: the run ends before the port
        std::vector<std::string> args;
        std::string failure;
    } cases[] = {
        {{}, {"-c", "write", "-f", dir + "/none.chex"}, "the image file cannot be opened"},
        {{}, {"-c", "write", "-f", damaged}, "the image did not load whole: nothing written"},
        {{"--mode", "boot", "--flash-in", flashIn},
         {"-c", "verify", "-f", damaged},
         "the image did not load whole: this verify cannot pass"},
        {{"--mode", "m168"},
         {"-c", "write", "-f", chex},
         "the board is in its m168 bootloader, which cannot be written or verified"},
        {{"--silent"}, {"-c", "verify", "-f", chex}, "no board recognised"},
        {{"--mode", "boot"}, {"-c", "Write", "-f", chex}, "unknown command word: Write"},
        {{"--mode", "boot", "--drop-address-always", "1"},
         {"-c", "write", "-f", chex},
         "page 1: no answer from the board to its address (out of sync)"},
        {{"--mode", "boot", "--drop-erase", "--refuse-write", "1"},
         {"-c", "write", "-f", chex},
         "no answer from the board to the erase of page 503 (1 page(s) failed)"},
        {{"--mode", "boot"}, {"-c", "verify", "-f", chex}, "page 0: checksum differs (2 more page(s) failed)"},
        {{"--mode", "boot", "--flash-in", flashIn, "--short-checksum", "2@1"},
         {"-c", "verify", "-f", chex},
         "page 1: short reply"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure);
        if (!c.board.empty()) startBoard(c.board);
        const std::string log = dir + "/run.jsonl", ev = dir + "/events.jsonl";
        std::remove(log.c_str());
        std::vector<std::string> argv = {kChexflash, "--log", log, "--events", ev, "-p", link};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = runProcess(argv, kRunBound);
        stopBoardsim(board);
        EXPECT_NE(r.status, 0);
        const std::vector<Json> records = logRecords(log);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["failure"], c.failure) << r.out;
        const std::vector<Json> stream = events(readFile(ev));
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream.back()["reason"], c.failure);
    }
}

// A failed write followed event by event: the stream says what the run did
// in the order it did it, ends with the reason in words and with the very
// record that --log appends, and leaves standard output as it was.
TEST_F(Run, EventsFollowAFailedWriteAndEndWithItsRecord) {
    startBoard({"--refuse-write", "1"});
    const std::string ev = dir + "/events.jsonl", log = dir + "/runs.jsonl";
    const RunResult r =
        runProcess({kChexflash, "-c", "write", "--events", ev, "-f", chex, "-p", link, "--log", log}, kRunBound);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head("TARVELIN") + kWriteStart + "   0(OK)   1(Huston ...!) 503(OK)");
    EXPECT_EQ(r.err, "");

    std::vector<Json> stream;
    ASSERT_NO_THROW(stream = events(readFile(ev)));
    ASSERT_EQ(eventNames(stream), std::vector<std::string>({"start", "image", "port", "board", "bootloader", "pass",
                                                            "erase", "page", "page", "page", "end"}));
    for (const Json &e : stream) EXPECT_EQ(e["v"], 1) << e;
    EXPECT_EQ(stream[0]["command"], "write");
    EXPECT_EQ(stream[0]["file"], chex);
    EXPECT_EQ(stream[0]["port"], link);
    EXPECT_EQ(stream[0]["speed"], 19200);
    EXPECT_GT(stream[0]["pid"].get<int>(), 0);
    EXPECT_EQ(stream[1], Json({{"v", 1},
                               {"event", "image"},
                               {"path", chex},
                               {"sha256", sha256sum(chex)},
                               {"pages", 3},
                               {"firmware_pages", 3},
                               {"whole", true}}));
    EXPECT_EQ(stream[2]["opened"], true);
    EXPECT_EQ(stream[3]["state"], "TARVELIN");
    EXPECT_EQ(stream[3]["serial_hex"], "50 58 33 2D 30 30 30 31 32 33 34 35");
    EXPECT_EQ(stream[3]["serial"], "PX3-00012345");
    EXPECT_EQ(stream[4]["entered"], true);
    EXPECT_EQ(stream[5]["pass"], "write");
    EXPECT_EQ(stream[5]["total"], 3);
    EXPECT_EQ(stream[6]["confirmed"], true);
    const struct {
        int page;
        const char *verdict;
    } pages[] = {{0, "written"}, {1, "refused"}, {503, "written"}};
    for (int i = 0; i < 3; ++i) {
        const Json &p = stream[7 + i];
        EXPECT_EQ(p["pass"], "write");
        EXPECT_EQ(p["page"], pages[i].page);
        EXPECT_EQ(p["verdict"], pages[i].verdict);
        EXPECT_EQ(p["ok"], pages[i].page != 1);
        EXPECT_EQ(p["done"], i + 1);
        EXPECT_EQ(p["total"], 3);
    }
    const Json &end = stream.back();
    EXPECT_EQ(end["exit_status"], 1);
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["reason"], "page 1 refused by the board");
    const std::vector<Json> records = logRecords(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(end["record"], records[0]);
}

// Through a pipe handed down as /dev/fd/N, without --log: a write that
// succeeds ends its stream with no reason and a record all the same.  A run
// that stops before its board ends its stream early, with the reason.
TEST_F(Run, EventsReachAPipeAndEndEveryRun) {
    startBoard({"--mode", "boot"});
    const std::string toStdout = "exec \"$0\" \"$@\" --events /dev/fd/3 3>&1 >/dev/null";
    const RunResult w =
        runProcess({"/bin/sh", "-c", toStdout, kChexflash, "-c", "write", "-f", chex, "-p", link}, kRunBound);
    EXPECT_EQ(w.status, 0) << w.err;
    std::vector<Json> stream;
    ASSERT_NO_THROW(stream = events(w.out)) << w.out;
    ASSERT_EQ(eventNames(stream), std::vector<std::string>({"start", "image", "port", "board", "bootloader", "pass",
                                                            "erase", "page", "page", "page", "end"}));
    for (int i = 7; i < 10; ++i) EXPECT_EQ(stream[i]["verdict"], "written") << stream[i];
    EXPECT_EQ(stream.back()["ok"], true);
    EXPECT_EQ(stream.back()["reason"], nullptr);
    EXPECT_EQ(stream.back()["record"]["pages_written"], Json({0, 1, 503}));
    stopBoardsim(board);

    struct {
        std::vector<std::string> args;
        std::vector<std::string> names;
        std::string reason;
    } cases[] = {
        {{"-c", "write", "-f", chex, "-p", dir + "/ttyGone"},
         {"start", "image", "port", "end"},
         "the port does not exist"},
        {{"-c", "write", "-f", "-demo.chex"}, {"start", "end"}, "the name after -f starts with '-': no image"},
        {{"-p", link}, {"start", "end"}, "no command given"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {"/bin/sh", "-c", toStdout, kChexflash};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = runProcess(argv, kRunBound);
        EXPECT_NE(r.status, 0) << c.reason;
        ASSERT_NO_THROW(stream = events(r.out)) << r.out;
        EXPECT_EQ(eventNames(stream), c.names) << c.reason;
        EXPECT_EQ(stream.back()["reason"], c.reason);
        EXPECT_EQ(stream.back()["exit_status"], r.status) << c.reason;
    }
}

// An adapter unplugged in the middle of a write (here the board's end of the
// line gone, and its link with it): the run stops out of sync, and standard
// error, the stream and the record say that the port is gone.
TEST_F(Run, PortThatVanishesMidRunIsNamedAsGone) {
    startBoard({"--mode", "boot", "--vanish-after", "300"});
    const std::string ev = dir + "/events.jsonl";
    const RunResult r = runProcess({kChexflash, "-c", "write", "-f", chex, "-p", link, "--events", ev}, kRunBound);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("OUT OF SYNC unable to send address: "), std::string::npos) << r.out;
    const std::string gone = link + " is gone: the port disappeared during the run (its adapter unplugged?)";
    EXPECT_TRUE(r.err.ends_with("chexflash: " + gone + "\n")) << r.err;
    const std::vector<Json> stream = events(readFile(ev));
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream[stream.size() - 2], Json({{"v", 1}, {"event", "note"}, {"text", gone}}));
    const Json &record = stream.back()["record"];
    EXPECT_TRUE(std::regex_match(stream.back()["reason"].get<std::string>(),
                                 std::regex(R"(the port is gone \(its adapter unplugged\?\) at page \d+)")))
        << stream.back()["reason"];
    EXPECT_EQ(record["port_gone"], true);
    EXPECT_EQ(record["notes"], Json({gone}));
}

// Without -f, a write or a verify reads the image from standard input, as
// the usage text shows: redirected from the file (which is hashed as a file
// is) or piped (whose bytes cannot be read again for the hash).  An input
// that ends at once is no image, and the run is that of no -f.
TEST_F(Run, ImageOnStandardInput) {
    startBoard({"--mode", "boot"});
    const std::string log = dir + "/runs.jsonl";
    // The run's lines after the argument count; after a write, the board
    // runs its firmware again.
    const auto tail = [&](const char *state) { return head(state).substr(std::string("argc: 7 \r\n").size()); };
    const RunResult w = runProcess({"/bin/sh", "-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"", kChexflash, chex, "-c",
                                    "write", "-p", link, "--log", log},
                                   kRunBound);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "argc: 5 \r\n" + tail("BOOT") + kWriteHead + "   0(OK)   1(OK) 503(OK)");
    expectImageOnBoard();
    const RunResult v = runProcess(
        {"/bin/sh", "-c", "cat \"$1\" | \"$0\" -c verify -p \"$2\" --log \"$3\"", kChexflash, chex, link, log},
        kRunBound);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "argc: 5 \r\n" + tail("TARVELIN") + kVerified);
    const RunResult none = runProcess({kChexflash, "-c", "verify", "-p", link, "--log", log}, kRunBound);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "argc: 5 \r\nSpeed: 19200 \r\nPort: " + link + " \r\nCurrent State: TARVELIN \r\n" +
                            kBoardSerialNumber + kEnteredBootloader + kVerifyHead +
                            "\t\nNumber of failed checksum: 0\r\n");

    const std::vector<Json> records = logRecords(log);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["image"], "-");
    EXPECT_EQ(records[0]["image_sha256"], sha256sum(chex));
    EXPECT_EQ(records[1]["image"], "-");
    EXPECT_EQ(records[1]["image_sha256"], nullptr);
    EXPECT_EQ(records[1]["pages_verified"], Json({0, 1, 503}));
    EXPECT_EQ(records[2]["image"], nullptr);
    EXPECT_EQ(records[2]["firmware_pages"], nullptr);
}

}  // namespace
