// Fault injection: chexflash run as a process against the simulated board,
// which misbehaves on request.  Every case checks four things: the run ends
// within its bound, the output names what went wrong, the exit status is
// non-zero exactly when the run failed, and no page of the board's flash
// holds data that belongs to another page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "board.h"
#include "boardsim_process.h"
#include "expected_output.h"
#include "process.h"

namespace {

const std::string kChexflash = CHEXFLASH_BIN;
const std::string kBoardsim = BOARDSIM_BIN;
const std::string kChexgen = CHEXGEN_BIN;

// A run of the seven-page image takes one to two seconds, a run that gives up
// early less; the bound leaves room for a slow machine.
constexpr int kRunBoundMs = 15000;

// The image: five firmware pages spread over both 64 KiB halves, page 503
// (which the write pass erases first) and page 511 of the bootloader section
// (verified, never written).  No two pages hold the same bytes.
const std::vector<int> kPages = {0, 1, 2, 18, 300, 503, 511};

std::string pageData(int page) {
    std::string d(256, '\0');
    for (int i = 0; i < 256; ++i) d[i] = static_cast<char>(page * 37 + i * 11 + (page >> 8) * 101);
    return d;
}

// The upper 16 bits of the page's code: the board's page checksum, which
// chexgen puts in the page codes.
unsigned pageCodeHigh(int page) {
    const std::string d = pageData(page);
    return boardsimPageChecksum(reinterpret_cast<const uint8_t *>(d.data())) >> 16;
}

std::string hex4(unsigned v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%04X", v);
    return s;
}

// The three lines the verify pass prints for a page that fails.
std::string checksumError(int page, unsigned received) {
    return "chksum error \r\napplied checksum: " + hex4(pageCodeHigh(page)) +
           " Checksum received from bootloader: " + hex4(received) + " \r\n";
}

const std::string kAllWritten = "   0(OK)   1(OK)   2(OK)  18(OK) 300(OK) 503(OK)";
const std::vector<int> kFirmware = {0, 1, 2, 18, 300, 503};

struct FaultCase {
    const char *name;
    const char *command;             // "write" or "verify"
    std::vector<std::string> board;  // boardsim options
    int status;                      // expected exit status
    std::string tail;                // expected end of standard output
    std::vector<int> written;        // pages the flash must hold from the image afterwards
    std::string err = "";            // what standard error must match (a regular expression); "" nothing
    const char *speed = "19200";
};

// What chexflash says on standard error about the board's timing.
// Any number of bytes when bytes is -1.
std::string outOfTurn(int bytes, const std::string &during) {
    return "chexflash: " + (bytes < 0 ? std::string("[0-9]+") : std::to_string(bytes)) +
           " bytes? from the board out of turn \\(no command was owed (it|them)\\) during " + during + "\n";
}
const std::string kLate =
    "chexflash: the board answered [^\n]* after its window: waited for it \\(a slow board\\)\n"
    "(chexflash: the board answered [0-9]+ commands after their window, the latest by [0-9]+ ms\n)*";
const std::string kGone =
    "chexflash: .*/ttyPLX is gone: the port disappeared during the run \\(its adapter unplugged\\?\\)\n";

// verify runs start from a board whose flash already holds the image.
std::vector<FaultCase> faultCases() {
    return {
        {"silent_from_the_start", "write", {"--silent"}, 1, "BUFF:BUFF:" + kUnknownState, {}},
        {"silent_after_bootloader_entry",
         "write",
         {"--silent-from", "1"},
         1,
         kEnteredBootloader + kWriteHead.substr(0, 16) + "OUT OF SYNC unable to send address: 1F700 \r\n",
         {}},
        {"silent_after_bootloader_entry_verify",
         "verify",
         {"--silent-from", "1"},
         1,
         kEnteredBootloader + kVerifyHead + "   0OUT OF SYNC unable to send address: 0000 \r\n",
         kPages},
        // Page commands are counted from 1: erase address, erase, then an
        // address and a write per page; the 9th is the address of page 18.
        {"silent_from_the_address_of_page_18",
         "write",
         {"--silent-from", "9"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18OUT OF SYNC unable to send address: 1200 \r\n",
         {0, 1, 2}},
        {"silent_from_the_write_of_page_18",
         "write",
         {"--silent-from", "10"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(no answer) 300OUT OF SYNC unable to send address: 12C00 \r\n",
         {0, 1, 2}},
        // In verify an address and a checksum per page: the 8th is the
        // checksum of page 18.
        {"silent_from_the_checksum_of_page_18",
         "verify",
         {"--silent-from", "8"},
         1,
         kVerifyHead + "   0   1   2  18" + checksumError(18, 0) + " 300OUT OF SYNC unable to send address: 12C00 \r\n",
         kPages},
        {"address_unanswered_once_write", "write", {"--drop-address", "18"}, 0, kWriteHead + kAllWritten, kFirmware},
        {"address_unanswered_once_verify",
         "verify",
         {"--drop-address", "18"},
         0,
         kVerifyHead + "   0   1   2  18 300 503 511\t\nNumber of failed checksum: 0\r\n",
         kPages},
        {"address_unanswered_always_write",
         "write",
         {"--drop-address-always", "18"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18OUT OF SYNC unable to send address: 1200 \r\n",
         {0, 1, 2}},
        {"address_unanswered_always_verify",
         "verify",
         {"--drop-address-always", "300"},
         1,
         kVerifyHead + "   0   1   2  18 300OUT OF SYNC unable to send address: 12C00 \r\n",
         kPages},
        {"write_refused_for_one_page",
         "write",
         {"--refuse-write", "18"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(Huston ...!) 300(OK) 503(OK)",
         {0, 1, 2, 300, 503}},
        {"checksum_two_bytes_short",
         "verify",
         {"--short-checksum", "2@18"},
         1,
         kVerifyHead + "   0   1   2  18" + checksumError(18, pageCodeHigh(18)) +
             " 300 503 511\t\nNumber of failed checksum: 1\r\n",
         kPages},
        {"checksum_missing",
         "verify",
         {"--short-checksum", "0@503"},
         1,
         kVerifyHead + "   0   1   2  18 300 503" + checksumError(503, 0) + " 511\t\nNumber of failed checksum: 1\r\n",
         kPages},
        {"checksum_wrong",
         "verify",
         {"--bad-checksum", "511"},
         1,
         kVerifyHead + "   0   1   2  18 300 503 511" + checksumError(511, pageCodeHigh(511) ^ 1) +
             "\t\nNumber of failed checksum: 1\r\n",
         kPages},
        // From the boot mode the host sends 10 bytes before the page
        // commands, 8 for the erase, then 266 per page written: byte 900 lies
        // in the data of page 18.
        {"line_vanishes_mid_write",
         "write",
         {"--mode", "boot", "--vanish-after", "900"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(no answer) 300OUT OF SYNC unable to send address: 12C00 \r\n",
         {0, 1, 2},
         kGone},
        // 6 bytes per page verified: byte 33 lies in the checksum command of page 18.
        {"line_vanishes_mid_verify",
         "verify",
         {"--mode", "boot", "--vanish-after", "33"},
         1,
         kVerifyHead + "   0   1   2  18" + checksumError(18, 0) + " 300OUT OF SYNC unable to send address: 12C00 \r\n",
         kPages,
         kGone},
        {"garbage_before_every_reply", "write", {"--garbage", "2"}, 1, kUnknownState, {}},
        // Garbage before the replies to page 18: its address is answered with
        // bytes out of turn, sent again, the same: the board may have another
        // page selected, so page 18's data is not sent; the pages after it
        // are not disturbed by what is left over.
        {"garbage_before_the_replies_of_one_page",
         "write",
         {"--garbage", "3@18"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(out of turn) 300(OK) 503(OK)",
         {0, 1, 2, 300, 503},
         outOfTurn(3, "the address of page 18") + outOfTurn(3, "the address of page 18")},
        {"garbage_before_the_replies_of_one_page_verify",
         "verify",
         {"--garbage", "3@18"},
         1,
         kVerifyHead + "   0   1   2  18" + checksumError(18, 0xA5A5) +
             " 300 503 511\t\nNumber of failed checksum: 1\r\n",
         kPages,
         outOfTurn(3, "the address of page 18") + outOfTurn(3, "the address of page 18") +
             outOfTurn(3, "the checksum of page 18")},
        // Left-over garbage must not answer for the board: page 2's address is
        // not taken, and its data must not land in page 1, which the board
        // still has selected.  On a line the garbage still crosses while the
        // next command goes out.
        {"leftover_garbage_and_an_address_not_taken",
         "write",
         {"--line", "--garbage", "3@1", "--drop-address", "2"},
         1,
         kWriteHead + "   0(OK)   1(out of turn)   2(OK)  18(OK) 300(OK) 503(OK)",
         {0, 2, 18, 300, 503},
         "(chexflash: [0-9]+ bytes? from the board out of turn [^\\n]*\n)+"},
        // Nor must it pass a refused write for a good one.  The byte out of
        // turn is seen after the answer or with it, as it happens to cross.
        {"leftover_garbage_and_a_refused_write",
         "write",
         {"--line", "--garbage", "1@18", "--refuse-write", "18"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(out of turn) 300(OK) 503(OK)",
         {0, 1, 2, 300, 503},
         "(chexflash: 1 byte from the board out of turn [^\\n]*\n){2}"},
        // Page 18's address is answered with a byte before the carriage
        // return: what follows it is looked for before data goes out, the
        // address is sent again, the same, and page 18's data is not sent;
        // page 300's address is not taken the first time: no byte answers for
        // another command, no page lands on another.
        {"leftover_byte_and_the_next_address_not_taken",
         "write",
         {"--line", "--garbage", "1@18", "--drop-address", "300"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(out of turn) 300(OK) 503(OK)",
         {0, 1, 2, 300, 503},
         "(chexflash: 1 byte from the board out of turn [^\\n]*\n){2}"},
        // A board slower than the window: each answer is waited for up to a
        // second and is its own command's, never the next one's.  A refused
        // page never passes; the run ends only after the last page's answer.
        {"board_slower_than_the_plain_window", "write", {"--busy", "35"}, 0, kWriteHead + kAllWritten, kFirmware},
        {"board_slower_than_the_plain_window_refuses_a_page",
         "write",
         {"--busy", "30", "--refuse-write", "18"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(Huston ...!) 300(OK) 503(OK)",
         {0, 1, 2, 300, 503}},
        {"erase_answered_past_its_window",
         "write",
         {"--busy", "60", "--refuse-write", "18"},
         1,
         "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n   0(OK)   1(OK)   2(OK)  18(Huston ...!) 300(OK) 503(OK)",
         {0, 1, 2, 300, 503},
         kLate},
        {"slow_board_on_the_line", "write", {"--line", "--busy", "100"}, 0, kWriteHead + kAllWritten, kFirmware, kLate},
        {"slow_board_on_the_line_refuses_a_page",
         "write",
         {"--line", "--busy", "100", "--refuse-write", "1"},
         1,
         kWriteHead + "   0(OK)   1(Huston ...!)   2(OK)  18(OK) 300(OK) 503(OK)",
         {0, 2, 18, 300, 503},
         kLate},
        // Silent from the 14th page command, the write of page 503.
        {"slow_board_on_the_line_stops_before_the_last_page",
         "write",
         {"--line", "--busy", "100", "--silent-from", "14"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(OK) 300(OK) 503(no answer)",
         {0, 1, 2, 18, 300},
         kLate},
        {"slow_board_on_the_line_answers_one_page_otherwise",
         "write",
         {"--line", "--busy", "116", "--write-reply", "300=0xA5"},
         1,
         kWriteHead + "   0(OK)   1(OK)   2(OK)  18(OK) 300something bad:\xA5 503(OK)",
         kFirmware,
         kLate,
         "57600"},
        // The read time-out is 26 ms per byte; a board that answers every
        // command 60 ms late is slow, and is flashed all the same.
        {"reply_delay_under_the_read_timeout", "write", {"--delay", "10"}, 0, kWriteHead + kAllWritten, kFirmware},
        {"reply_delay_over_the_read_timeout",
         "write",
         {"--delay", "60"},
         0,
         kWriteHead + kAllWritten,
         kFirmware,
         kLate},
    };
}

// A failing case names itself, not its bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {
  protected:
    TempDir tmp{"chexflash-faults"};
    const std::string dir = tmp.path;
    const std::string chex = dir + "/image.chex", image = dir + "/image.bin", link = dir + "/ttyPLX",
                      flashOut = dir + "/flash.bin";
    Boardsim board;

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        std::vector<std::string> gen = {kChexgen, "-o", chex};
        std::string flash(131072, '\xFF');
        for (int page : kPages) {
            const std::string file = dir + "/page" + std::to_string(page) + ".bin";
            std::ofstream(file, std::ios::binary) << pageData(page);
            gen.insert(gen.end(), {"-i", file + "@" + std::to_string(page * 256)});
            flash.replace(static_cast<size_t>(page) * 256, 256, pageData(page));
        }
        std::ofstream(image, std::ios::binary) << flash;
        const RunResult r = runProcess(gen, 10000);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override { stopBoardsim(board); }

    // Every page of the flash is either erased or holds its own page of the
    // image; the pages listed must hold theirs.
    void expectNoPageHoldsAnotherPagesData(const std::vector<int> &written) {
        const std::string flash = readFile(flashOut);
        ASSERT_EQ(flash.size(), 131072u);
        const std::string erased(256, '\xFF');
        for (int page = 0; page < 512; ++page) {
            const std::string got = flash.substr(static_cast<size_t>(page) * 256, 256);
            if (got == erased) continue;
            bool inImage = false;
            for (int p : kPages) inImage = inImage || p == page;
            EXPECT_TRUE(inImage) << "page " << page << " is not in the image but was programmed";
            EXPECT_EQ(got, pageData(page)) << "page " << page << " holds data that is not its own";
        }
        for (int page : written) {
            EXPECT_EQ(flash.substr(static_cast<size_t>(page) * 256, 256), pageData(page)) << "page " << page;
        }
    }
};

TEST_P(Faults, EndsInTimeSaysWhatWentWrongAndKeepsPagesApart) {
    const FaultCase &c = GetParam();
    std::vector<std::string> args = c.board;
    args.insert(args.end(), {"--flash-out", flashOut});
    if (std::string(c.command) == "verify") args.insert(args.end(), {"--flash-in", image});
    board = startBoardsim(kBoardsim, link, args);
    ASSERT_GT(board.pid, 0) << "the simulated board did not start";

    const RunResult r = runProcess({kChexflash, "-c", c.command, "-f", chex, "-p", link, "-s", c.speed}, kRunBoundMs);
    ASSERT_FALSE(r.timedOut) << "no end within " << kRunBoundMs << " ms:\n" << r.out;
    // A run that ends as a success has had the board's answer to its last
    // page: the board has finished writing it, and saves it at once, before
    // chexflash ends.
    if (r.status == 0 && std::string(c.command) == "write") {
        std::string flash;
        for (int tries = 0; tries < 5; ++tries) {
            flash = readFile(flashOut);
            if (flash.size() == 131072 && flash.substr(503 * 256, 256) == pageData(503)) break;
            usleep(4000);
        }
        ASSERT_EQ(flash.size(), 131072u) << "the board's flash file is short";
        for (int page : c.written) {
            EXPECT_EQ(flash.substr(static_cast<size_t>(page) * 256, 256), pageData(page))
                << "page " << page << " was not on the board when chexflash ended";
        }
    }
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    }

    // The board saves its flash when it stops (a vanished board has stopped).
    stopBoardsim(board);
    expectNoPageHoldsAnotherPagesData(c.written);
}

INSTANTIATE_TEST_SUITE_P(Board, Faults, ::testing::ValuesIn(faultCases()),
                         [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// Ports that are no serial line: the run stops before anything is sent.
TEST(FaultsPort, NotASerialLineOrARefusedSpeed) {
    const TempDir tmp("chexflash-faults");
    ASSERT_FALSE(tmp.path.empty());
    const std::string dir = tmp.path;
    const std::string file = dir + "/plain-file";
    std::ofstream(file) << "not a device\n";
    const std::string link = dir + "/ttyPLX";
    Boardsim board = startBoardsim(kBoardsim, link, {});
    ASSERT_GT(board.pid, 0);

    struct {
        std::string port;
        std::string speed;
        std::string out;
        std::string err;  // the system's reason and what it means
    } cases[] = {
        {file, "19200", "Unable to set 19200 baud",
         "chexflash: " + file + ": Inappropriate ioctl for device\nchexflash: " + file + " is not a serial port\n"},
        {dir, "19200", "Unable to open COM port : " + dir + "\r\n", "chexflash: " + dir + ": Is a directory\n"},
        // A negative speed reaches the port as 4294967291 bits per second,
        // which it refuses.  (Written "-5" it would be read as an option; the
        // leading blank makes it a value, as quoting in a shell would.)
        {link, " -5", "Unable to set -5 baud",
         "chexflash: warning: -s gives -5 bit/s, below the slowest serial speed (50); -s takes a whole number such "
         "as 19200 (1.5e4 reads as 1)\n"
         "chexflash: " +
             link + ": Invalid argument\nchexflash: the port or its adapter does not take -5 baud\n"},
    };
    for (const auto &c : cases) {
        const RunResult r = runProcess({kChexflash, "-c", "verify", "-p", c.port, "-s", c.speed}, kRunBoundMs);
        ASSERT_FALSE(r.timedOut) << c.port;
        EXPECT_EQ(r.status, 1) << c.port;
        EXPECT_EQ(r.out, "argc: 7 \r\n" + c.out) << c.port;
        EXPECT_EQ(r.err, c.err) << c.port;
    }
    // The board heard nothing: it still answers as a fresh board would.
    const RunResult probe = runProcess({kChexflash, "-c", "verify", "-p", link}, kRunBoundMs);
    EXPECT_EQ(probe.status, 0) << probe.out;
    EXPECT_NE(probe.out.find("Current State: TARVELIN \r\n"), std::string::npos) << probe.out;
    stopBoardsim(board);
}

}  // namespace
