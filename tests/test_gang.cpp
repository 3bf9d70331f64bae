// chexflash-gang: its output scanner against chexflash's own output, and the
// program run as a process over several simulated boards, on a pipe and on a
// terminal, with boards that come and go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim_process.h"
#include "expected_output.h"
#include "gang.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kGang = GANG_BIN;
const std::string kBoardsim = BOARDSIM_BIN;
const std::string kChexgen = CHEXGEN_BIN;
constexpr int kGangBound = 60000;  // ms; eight boards of four pages take a few seconds

// ---- the scanner ------------------------------------------------------------------

struct ScanCase {
    const char *name;
    const char *output;  // what chexflash printed, in pieces split at '|'
    int exitStatus;
    const char *reason;  // "" when the pass succeeded
    int pagesDone;
    int pagesToDo;
};

// Output as chexflash prints it; '|' marks where the pipe splits it.
const std::string kHead =
    "argc: 7 \r\nFirmware pages in chex:\r\n 0 1 2 3\r\nBootloader section pages in chex:\r\n 504\r\n"
    "Speed: 115200 \r\nPort: /dev/x \r\nCurrent State: TARVELIN \r\n" +
    kBoardSerialNumber + kEnteredBootloader;

TEST(GangScanner, FollowsEveryPageAndNamesTheFailure) {
    const ScanCase cases[] = {
        {"good write", "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)|   1(O|K)   2(OK)   3(OK)", 0, "", 4,
         4},
        {"refused page", "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)   1(Huston ...!)   2(OK)   3(OK)", 1,
         "page 1 not written (Huston ...!)", 4, 4},
        {"two bad pages", "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(no answer)   1something bad:x   2(OK)",
         1, "2 pages not written: 0 1", 3, 4},
        {"out of sync",
         "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)   1OUT OF SYNC unable to send address: 0100 \r\n", 1,
         "board stopped answering at page 1", 2, 4},
        {"good verify", "Verify Flash:\r\nPage Idx:\r\n   0   1   2|   3 504\t\nNumber of failed checksum: 0\r\n", 0,
         "", 5, 5},
        {"checksum error",
         "Verify Flash:\r\nPage Idx:\r\n   0   1chksum error \r\napplied checksum: 0x1234 Checksum received from "
         "bootloader: 0x0000 \r\n   2   3 504\t\nNumber of failed checksum: 1\r\n",
         1, "page 1 checksum differs", 5, 5},
        {"interrupted",
         "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)   1(OK)\r\nchexflash: interrupted (SIGINT) in the "
         "write pass at page 2, 2 of 4 pages sent: the board is in its bootloader and page 503 is erased; run `write` "
         "again\n",
         130, "interrupted in the write pass at page 2, 2 of 4 pages done", 2, 4},
        {"interrupted while a page's answer was awaited",
         "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)   1(OK)   2\r\nchexflash: interrupted (SIGINT) in "
         "the write pass at page 2, 3 of 4 pages sent, the last without its answer: the board is in its bootloader "
         "and page 503 is erased; run `write` again\n",
         130, "interrupted in the write pass at page 2, 2 of 4 pages done", 3, 4},
        {"interrupted once the pass was done",
         "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)   1(OK)   2(OK)   3(OK)\r\nchexflash: interrupted "
         "(SIGINT) after the write pass, 4 of 4 pages sent: the board is in its bootloader; run `verify` to check the "
         "pages and start the firmware\n",
         130, "interrupted after the write pass, 4 of 4 pages sent", 4, 4},
        {"interrupted before the passes",
         "chexflash: interrupted (SIGTERM) before any page was sent: the board's flash is unchanged\n", 143,
         "interrupted before any page was sent", 0, 4},
        {"no pass, status 1", "Enter bootloader: FAIL! \r\n", 1, "bootloader not entered", 0, 4},
        {"success claimed by output only", "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)", 1,
         "chexflash ended with status 1", 1, 4},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        gang_progress_t p;
        gangProgressInit(&p);
        const std::string text = kHead + c.output;
        std::stringstream pieces(text);
        for (std::string piece; std::getline(pieces, piece, '|');) {
            gangProgressFeed(&p, piece.data(), static_cast<int>(piece.size()));
        }
        child_process_t child;
        child.exited = true;
        child.exitStatus = c.exitStatus;
        char reason[256];
        gangFailureReason(&p, &child, reason, sizeof reason);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(p.pagesDone, c.pagesDone);
        EXPECT_EQ(gangPagesToDo(&p), c.pagesToDo);
        EXPECT_STREQ(gangSerial(&p), "PX3-00012345");
        EXPECT_STREQ(p.serialHex, "5058332D3030303132333435");
    }
}

// A whole image: the page list is one line of 504 numbers, longer than any
// buffer of a line.
TEST(GangScanner, CountsTheListOfAFullImage) {
    std::string text = "Firmware pages in chex:\r\n";
    for (int i = 0; i < 504; ++i) text += " " + std::to_string(i);
    text +=
        "\r\nBootloader section pages in chex:\r\n 504 505 506 507 508 509 510 511\r\n"
        "Verify Flash:\r\nPage Idx:\r\n";
    gang_progress_t p;
    gangProgressInit(&p);
    gangProgressFeed(&p, text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(gangPagesToDo(&p), 512);
}

// A message after hundreds of page numbers on one line is still read.
TEST(GangScanner, MessagesAtTheEndOfALongPageLine) {
    const struct {
        const char *pass;
        const char *end;
        const char *reason;
    } cases[] = {
        {"Write Flash:", "OUT OF SYNC unable to send address: 12C00 \r\n", "board stopped answering at page 299"},
        {"Verify Flash:",
         "chksum error \r\napplied checksum: 0x1234 Checksum received from bootloader: 0x0000 \r\n\t\n"
         "Number of failed checksum: 1\r\n",
         "page 299 checksum differs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pass);
        std::string text = std::string(c.pass) + "\r\nPage Idx:\r\n";
        for (int i = 0; i < 300; ++i) {
            char page[16];
            std::snprintf(page, sizeof page, "%4d%s", i, c.pass[0] == 'W' && i < 299 ? "(OK)" : "");
            text += page;
        }
        text += c.end;
        gang_progress_t p;
        gangProgressInit(&p);
        gangProgressFeed(&p, text.data(), static_cast<int>(text.size()));
        child_process_t child;
        child.exited = true;
        child.exitStatus = 1;
        char reason[256];
        gangFailureReason(&p, &child, reason, sizeof reason);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(p.pagesDone, 300);
    }
}

TEST(GangScanner, UnprintableSerialNumberShowsAsHex) {
    gang_progress_t p;
    gangProgressInit(&p);
    const std::string text = "Serial number: 00 FF 41 42 00 00 00 00 00 00 00 01\r\n\t \n";
    gangProgressFeed(&p, text.data(), static_cast<int>(text.size()));
    EXPECT_STREQ(gangSerial(&p), "00FF41420000000000000001");
}

// The speed is read as chexflash reads it: what chexflash would not take
// (it keeps 19200 for a speed too large for it) is refused before any run.
TEST(GangOptions, SpeedsAreThoseChexflashTakes) {
    const struct {
        const char *speed;
        int status;
    } cases[] = {{"115200", -1}, {"9600baud", -1}, {"0", 2}, {"-19200", 2}, {"fast", 2}, {"99999999999", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed);
        const char *argv[] = {"chexflash-gang", "-c", "write", "-f", "x.chex", "-s", c.speed, "/dev/ttyUSB0", nullptr};
        gang_options_t o;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(gangParseOptions(8, const_cast<char **>(argv), &o), c.status);
        ::testing::internal::GetCapturedStderr();
    }
}

TEST(GangPorts, WildcardsMatchWholeNames) {
    EXPECT_TRUE(gangWildcardMatch("b*", "board7"));
    EXPECT_TRUE(gangWildcardMatch("ttyUSB?", "ttyUSB3"));
    EXPECT_TRUE(gangWildcardMatch("*-if00-*", "usb-FTDI_X-if00-port0"));
    EXPECT_FALSE(gangWildcardMatch("ttyUSB?", "ttyUSB10"));
    EXPECT_FALSE(gangWildcardMatch("b*x", "board7"));
}

TEST(GangPorts, OutputFilesAreNamedAfterThePort) {
    TempDir tmp("chexflash-gang-names");
    const struct {
        const char *port;
        const char *base;
    } cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", "usb-FTDI_FT232R_A50285BI-if00-port0"},
        {"\\\\.\\COM10", "COM10"},
        {"COM3", "COM3-port"},  // a device name on Windows, whatever follows it
        {"com3", "com3-port"},
        {"/tmp/b 1:x", "b_1_x"},
    };
    for (const auto &c : cases) {
        char base[kGangPathSize];
        ASSERT_TRUE(gangOutputBase(tmp.path.c_str(), c.port, base, sizeof base));
        EXPECT_EQ(std::string(base), tmp.path + "/" + c.base) << c.port;
    }
    // A port seen again gets a number.
    ASSERT_TRUE(writeFile(tmp.path + "/ttyUSB0.write.txt", ""));
    char base[kGangPathSize];
    EXPECT_TRUE(gangOutputBase(tmp.path.c_str(), "/dev/ttyUSB0", base, sizeof base));
    EXPECT_EQ(std::string(base), tmp.path + "/ttyUSB0-2");
    // A folder whose name leaves no room: no name, rather than a search
    // through names that all come out the same once cut.
    const std::string longDir = tmp.path + "/" + std::string(kGangPathSize, 'd');
    EXPECT_FALSE(gangOutputBase(longDir.c_str(), "/dev/ttyUSB0", base, sizeof base));
}

// ---- the program -----------------------------------------------------------------

// What a terminal shows after the text: the program draws with carriage
// returns, line feeds, cursor-up (ESC [ n A), erase-line (ESC [ K) and
// erase-below (ESC [ J).
std::vector<std::string> screen(const std::string &text) {
    std::vector<std::string> lines(1);
    size_t row = 0, col = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            if (++row == lines.size()) lines.emplace_back();
        } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            int n = 0;
            while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) n = n * 10 + (text[j++] - '0');
            const char op = j < text.size() ? text[j] : '\0';
            if (op == 'A') row -= std::min<size_t>(row, static_cast<size_t>(n));
            if (op == 'K' || op == 'J') lines[row].resize(std::min(col, lines[row].size()));
            if (op == 'J') lines.resize(row + 1);
            i = j;
        } else {
            if (lines[row].size() <= col) lines[row].resize(col + 1, ' ');
            lines[row][col++] = c;
        }
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// Eight boards at 115200, each with its own serial number; the fifth refuses
// page 2.  The boards answer at once (a pty without the line model): eight
// line models on a busy two-CPU machine answer late now and then, and the
// pages that fail then are not what these tests look at.
class Gang : public ::testing::Test {
  protected:
    TempDir tmp{"chexflash-gang"};
    const std::string dir = tmp.path;
    const std::string chex = dir + "/image.chex", out = dir + "/out";
    std::vector<Boardsim> boards;

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        std::string bytes(4 * 256, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
        ASSERT_TRUE(writeFile(dir + "/image.bin", bytes));
        const RunResult gen = runProcess({kChexgen, "-i", dir + "/image.bin@0", "-o", chex}, 10000);
        ASSERT_EQ(gen.status, 0) << gen.err;
    }
    void TearDown() override {
        for (auto &b : boards) stopBoardsim(b);
    }

    std::string link(int n) const { return dir + "/b" + std::to_string(n); }
    static std::string serial(int n) { return "PX3-0000000" + std::to_string(n); }

    void startBoards() {
        for (int n = 1; n <= 8; ++n) {
            std::vector<std::string> args = {"--serial", serial(n)};
            if (n == 5) args.insert(args.end(), {"--refuse-write", "2"});
            boards.push_back(startBoardsim(kBoardsim, link(n), args));
            ASSERT_GT(boards.back().pid, 0) << "board " << n << " did not start";
        }
    }
    std::vector<std::string> gangArgs() const {
        std::vector<std::string> args = {kGang, "-c", "write,verify", "-f", chex, "-s", "115200", "--out", out};
        for (int n = 1; n <= 8; ++n) args.push_back(link(n));
        return args;
    }
    // The row or line of board n when it has finished: write and verify, or
    // the write alone for the board that refuses a page.
    std::string doneRow(int n, bool withBar) const {
        const std::string port = link(n) + "  " + serial(n) + "  ";
        if (n == 5) {
            return port + "write         4/4  " + (withBar ? "[####################]  " : "") +
                   "Ts  FAILED: page 2 not written (Huston ...!)";
        }
        return port + "verify        4/4  " + (withBar ? "[####################]  " : "") + "Ts  OK";
    }
    std::string summary() const {
        return "8 ports: 7 OK, 1 failed\nFailed:\n  " + link(5) + " (" + serial(5) +
               "): page 2 not written (Huston ...!)\nOutput of each port: " + out;
    }
    void expectPortFiles() const {
        for (int n = 1; n <= 8; ++n) {
            SCOPED_TRACE("board " + std::to_string(n));
            const std::string write = readFile(out + "/b" + std::to_string(n) + ".write.txt");
            EXPECT_NE(write.find("Port: " + link(n) + " \r\n"), std::string::npos) << write;
            if (n == 5) {
                EXPECT_NE(write.find("   0(OK)   1(OK)   2(Huston ...!)   3(OK)"), std::string::npos) << write;
                EXPECT_FALSE(fs::exists(out + "/b5.verify.txt"));
            } else {
                EXPECT_NE(write.find("Page Idx:\r\n   0(OK)   1(OK)   2(OK)   3(OK)"), std::string::npos) << write;
                const std::string verify = readFile(out + "/b" + std::to_string(n) + ".verify.txt");
                EXPECT_NE(verify.find("Number of failed checksum: 0\r\n"), std::string::npos) << verify;
            }
        }
    }
};

TEST_F(Gang, EightBoardsOnAPipeOneLineEachThenTheSummary) {
    startBoards();
    // --log goes to every run of chexflash.
    const std::string log = dir + "/runs.jsonl";
    std::vector<std::string> args = gangArgs();
    args.insert(args.begin() + 1, {"--log", log});
    const RunResult r = runProcess(args, kGangBound);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // One line per port as it finishes, in whatever order they finish.
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 8u + 1 + 4) << r.out;
    std::vector<std::string> done(lines.begin(), lines.begin() + 8), expected;
    for (auto &l : done) l = untimed(l);
    for (int n = 1; n <= 8; ++n) expected.push_back(doneRow(n, false));
    std::sort(done.begin(), done.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(done, expected);
    std::string tail;
    for (size_t i = 8; i < lines.size(); ++i) tail += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    EXPECT_EQ(tail, "\n" + summary());
    expectPortFiles();
    // A record per run: seven boards written and verified, one write refused.
    const std::vector<std::string> records = splitLines(readFile(log));
    EXPECT_EQ(records.size(), 7u * 2 + 1) << readFile(log);
    int failed = 0;
    for (const std::string &rec : records) {
        if (rec.find("\"exit_status\":0") != std::string::npos) continue;
        ++failed;
        EXPECT_NE(rec.find("\"port\":\"" + link(5) + "\""), std::string::npos) << rec;
        EXPECT_NE(rec.find("\"pages_refused\":[2]"), std::string::npos) << rec;
    }
    EXPECT_EQ(failed, 1);
}

TEST_F(Gang, EightBoardsOnATerminalTheTableEndsWithEveryResult) {
    startBoards();
    const RunResult r = runOnTerminal(gangArgs(), kGangBound);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<std::string> shown = screen(r.out);
    for (auto &l : shown) l = untimed(l);
    const std::string width(link(1).size() - 4, ' ');
    std::vector<std::string> expected = {"PORT" + width +
                                         "  SERIAL        PASS        PAGES  PROGRESS                  TIME  RESULT"};
    for (int n = 1; n <= 8; ++n) expected.push_back(doneRow(n, true));
    expected.push_back("");
    for (const auto &l : splitLines(summary())) expected.push_back(l);
    EXPECT_EQ(shown, expected) << r.out;
    // The table was drawn while the boards were being written, not only at the end.
    EXPECT_NE(r.out.find("\x1b[9A"), std::string::npos);
    expectPortFiles();
}

TEST_F(Gang, InterruptStopsEveryRunAndSaysWhere) {
    // Boards that take 15 ms to program a page.
    for (int n = 1; n <= 2; ++n) {
        boards.push_back(startBoardsim(kBoardsim, link(n), {"--busy", "15", "--serial", serial(n)}));
        ASSERT_GT(boards.back().pid, 0);
    }
    std::string bytes(128 * 256, '\x5A');
    ASSERT_TRUE(writeFile(dir + "/big.bin", bytes));
    ASSERT_EQ(runProcess({kChexgen, "-i", dir + "/big.bin@0", "-o", chex}, 10000).status, 0);
    const auto interruptWhenWriting = [&](int pid) {
        // Once both passes are under way.
        for (int i = 0; i < 200; ++i) {
            const std::string a = readFile(out + "/b1.write.txt"), b = readFile(out + "/b2.write.txt");
            if (a.find("   3(OK)") != std::string::npos && b.find("   3(OK)") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGINT);
    };
    const RunResult r = runProcess({kGang, "-c", "write", "-f", chex, "--out", out, link(1), link(2)}, kGangBound, "",
                                   {"", interruptWhenWriting});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 130) << r.out;
    for (int n = 1; n <= 2; ++n) {
        const std::string file = readFile(out + "/b" + std::to_string(n) + ".write.txt");
        EXPECT_NE(file.find("chexflash: interrupted (SIGINT) in the write pass at page "), std::string::npos) << file;
    }
    // The summary says where: "at page N, N of 128 pages done" (pages 0 to N-1 done).
    const std::string at = "interrupted in the write pass at page ";
    const size_t where = r.out.find(at);
    ASSERT_NE(where, std::string::npos) << r.out;
    const std::string page = std::to_string(std::atoi(r.out.c_str() + where + at.size()));
    const std::string expected = at + page + ", " + page + " of 128 pages done";
    EXPECT_EQ(r.out.substr(where, expected.size()), expected) << r.out;
    EXPECT_NE(r.out.find("2 ports: 0 OK, 2 failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 ports interrupted: flash them again\n"), std::string::npos) << r.out;
}

// --watch over a directory: boards plugged in and out one after another.
TEST_F(Gang, WatchFlashesEachBoardOnceWhilePresent) {
    const std::string places = dir + "/boards";
    fs::create_directory(places);
    const auto at = [&](const std::string &name) { return places + "/" + name; };
    // Present at the start: left alone.
    boards.push_back(startBoardsim(kBoardsim, at("old"), {"--serial", serial(9)}));
    ASSERT_GT(boards.back().pid, 0);

    std::atomic<int> gangPid{-1};
    RunResult r;
    std::thread gang([&] {
        r = runProcess({kGang, "--watch", "-c", "write", "-f", chex, "--out", out, places}, kGangBound, "",
                       {"", [&](int pid) { gangPid = pid; }});
    });
    const auto waitFor = [&](const std::string &file, const std::string &text) {
        for (int i = 0; i < 200; ++i) {
            if (readFile(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    // b1, b2, then b1 again: each appearance is one run.
    const std::vector<std::string> plugged = {"b1", "b2", "b1"};
    const std::vector<std::string> files = {"b1", "b2", "b1-2"};
    // The gang has made its output folder, and its first scan follows at
    // once: only then is a board plugged in, however late the gang started.
    for (int i = 0; i < 400 && (gangPid < 0 || !fs::is_directory(out)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < plugged.size(); ++i) {
        Boardsim b = startBoardsim(kBoardsim, at(plugged[i]), {"--serial", serial(static_cast<int>(i + 1))});
        ASSERT_GT(b.pid, 0);
        EXPECT_TRUE(waitFor(out + "/" + files[i] + ".write.txt", "   3(OK)")) << files[i];
        // Left in place a while: not flashed a second time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        stopBoardsim(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    for (int i = 0; i < 100 && gangPid < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gangPid > 0) kill(gangPid, SIGINT);
    gang.join();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> made;
    for (const auto &e : fs::directory_iterator(out)) made.push_back(e.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"b1-2.write.txt", "b1.write.txt", "b2.write.txt"}));
    std::vector<std::string> lines = splitLines(r.out);
    for (auto &l : lines) l = untimed(l);
    const std::vector<std::string> expected = {
        at("b1") + "  " + serial(1) + "  write         4/4  Ts  OK",
        at("b2") + "  " + serial(2) + "  write         4/4  Ts  OK",
        at("b1") + "  " + serial(3) + "  write         4/4  Ts  OK",
        "",
        "Totals: 3 boards: 3 OK, 0 failed",
        "Output of each port: " + out,
    };
    EXPECT_EQ(lines, expected) << r.out;
}

}  // namespace
