// Board protocol functions alone, against a scripted board on a pty.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_layout.h"
#include "expected_output.h"
#include "flasher_device.h"
#include "flasher_flash.h"
#include "flasher_options.h"
#include "interface.h"
#include "process.h"
#include "pty.h"

namespace {

// A board that answers fixed replies to fixed commands, per mode, and records
// every byte it receives.  A rule may switch the mode and may be limited to a
// number of uses.
struct Rule {
    std::string mode;     // the mode it applies in; "" for every mode
    // Matched against the end of the bytes collected since the last reply, so leading bytes such
    // as "." are tolerated.
    std::string trigger;  // the command that ends the bytes received so far
    std::string reply;
    std::string next;  // the mode afterwards; "" to stay
    int uses = -1;     // -1: any number of times
};

using Replies = std::map<std::string, std::string>;

// A pty whose master end is served by a background thread, while the code under test opens the
// slave path. Rules are tried in vector order against every byte received.
class ScriptedBoard {
  public:
    ScriptedBoard(std::vector<Rule> rules, std::string mode) : rules_(std::move(rules)), mode_(std::move(mode)) {
        pty_ = openPty();
        thread_ = std::thread([this] { serve(); });
    }
    // Map rules apply in every mode, never switch mode and never run out; std::map gives them key
    // order.
    explicit ScriptedBoard(const Replies &replies) : ScriptedBoard(toRules(replies), "") {}
    // The thread is stopped and joined before the pty closes, since serve keeps polling and
    // reading the master descriptor.
    ~ScriptedBoard() {
        stop_ = true;
        thread_.join();
        closePty(pty_);
    }
    const std::string &slave() const { return pty_.slave; }
    // Returns a copy under the mutex because serve appends from its own thread.
    std::string wire() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wire_;
    }

  private:
    static std::vector<Rule> toRules(const std::map<std::string, std::string> &replies) {
        std::vector<Rule> rules;
        for (const auto &[command, reply] : replies) rules.push_back({"", command, reply, "", -1});
        return rules;
    }
    // Reads one byte per loop, with a 5-unit poll timeout, so stop_ is noticed promptly. For
    // example, ".S." collects ".", ".S" and then ".S.", and only the last ends with the trigger
    // "S.".
    void serve() {
        std::string pending;
        while (!stop_) {
            pollfd p = {pty_.master, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            char c;
            if (!(p.revents & POLLIN) || read(pty_.master, &c, 1) != 1) {
                // No slave side open yet (or any more): the master reads as hung up.
                usleep(2000);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wire_ += c;
            }
            pending += c;
            for (auto &rule : rules_) {
                // A rule with uses 0 is exhausted, and a rule with a mode only fires in that mode.
                if (rule.uses == 0 || (!rule.mode.empty() && rule.mode != mode_)) continue;
                if (pending.ends_with(rule.trigger)) {
                    writeAll(pty_.master, rule.reply.data(), rule.reply.size());
                    if (!rule.next.empty()) mode_ = rule.next;
                    if (rule.uses > 0) --rule.uses;
                    // Cleared so the bytes that matched cannot trigger again. The next command
                    // must arrive in full.
                    pending.clear();
                    // Only the first matching rule fires, which lets a rule placed earlier
                    // override later ones with the same trigger.
                    break;
                }
            }
        }
    }
    std::vector<Rule> rules_;
    std::string mode_;
    Pty pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string wire_;
};

// In the wire field, spaces only separate commands for reading and are removed before comparing.
struct StateCase {
    const char *name;
    std::string sReply;    // reply to "S."
    std::string mxcReply;  // reply to "mxc."
    int state;
    const char *out;   // exact stdout of getState
    const char *wire;  // exact bytes the host sent
};

// getState sends "." then "S.", and "mxc." only when the first reply is not recognised. "ORVA
// Plinthex v3" (16 bytes) gives 2, and 15 bytes do not. A reply starting "AVR3" gives 1. The full
// 23-byte MAN text gives 3, and 22 bytes do not. A reply starting "m1" gives 4, even when it came
// from "S." and "mxc." got nothing. An unknown reply gives -1 and prints "BUFF:" with the buffer
// up to its first NUL.
const StateCase kStates[] = {
    {"tarvelin", "ORVA Plinthex v3,", "", 2, "", ". S."},
    {"tarvelin_any_17th_byte", "ORVA Plinthex v3X", "", 2, "", ". S."},
    {"tarvelin_16_bytes", "ORVA Plinthex v3", "", 2, "", ". S."},
    {"tarvelin_15_bytes_is_not", "ORVA Plinthex v", "", -1, "BUFF:ORVA Plinthex v", ". S. mxc."},
    {"boot", "AVR3", "", 1, "", ". S."},
    {"boot_with_text", "AVR3BOOT v1.2", "", 1, "", ". S."},
    {"man", "", "Yes, menu and comm worx", 3, "", ". S. mxc."},
    {"man_22_bytes_is_not", "", "Yes, menu and comm wor", -1, "BUFF:Yes, menu and comm wor", ". S. mxc."},
    {"m168", "", "m168blsOK", 4, "BUFF:m168blsOK", ". S. mxc."},
    {"m1_left_from_first_reply", "m1xyz", "", 4, "BUFF:m1xyz", ". S. mxc."},
    {"silent", "", "", -1, "BUFF:", ". S. mxc."},
    {"nul_inside_signature", std::string("ORVA\0Plinthex v3,", 17), "", -1, "BUFF:ORVA", ". S. mxc."},
};

// A failing case names itself, not its bytes.
void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

class GetState : public ::testing::TestWithParam<StateCase> {};

// Only non-empty replies become rules, so a silent case leaves the board mute for that command.
TEST_P(GetState, RecognisesTheReply) {
    const StateCase &c = GetParam();
    std::map<std::string, std::string> replies;
    if (!c.sReply.empty()) replies["S."] = c.sReply;
    if (!c.mxcReply.empty()) replies["mxc."] = c.mxcReply;
    ScriptedBoard board{Replies(replies)};
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    const int state = getState();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(state, c.state);
    std::string wire = board.wire();
    std::string expected = c.wire;
    // Mapping spaces to NUL and then erasing NULs removes the separators; the wire texts
    // themselves contain no NUL.
    for (auto &ch : expected) ch = ch == ' ' ? '\0' : ch;
    expected.erase(std::remove(expected.begin(), expected.end(), '\0'), expected.end());
    EXPECT_EQ(wire, expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, GetState, ::testing::ValuesIn(kStates),
                         [](const testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

TEST(SerialNumber, HexLineAndTextLine) {
    // All 12 bytes print as hex, then the text up to the first NUL.
    ScriptedBoard board(Replies{{"S.", "AVR3"}, {"mci.", std::string("AB\0\0\0\0\0\0\0\0\0\0", 12)}});
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_serial_number(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Serial number: 41 42 00 00 00 00 00 00 00 00 00 00\r\n\t AB\n");
    // The serial-number request is preceded by a state probe.
    EXPECT_EQ(board.wire(), ".S.mci.");
}

// "XY" fills two bytes and the other ten print as 00, so the buffer holds no bytes from before.
TEST(SerialNumber, ShortReplyPrintsZerosNotStaleBytes) {
    ScriptedBoard board(Replies{{"S.", "AVR3"}, {"mci.", "XY"}});
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    print_serial_number();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Serial number: 58 59 00 00 00 00 00 00 00 00 00 00\r\n\t XY\n");
}

// From state 3, one access command is sent and then ".S." twice, with "AVR3" as the answer.
TEST(BootloaderEntry, FromManSendsOneCommandAndProbesTwice) {
    ScriptedBoard board(Replies{{"Mankq72kq.", ""}, {"S.", "AVR3"}});
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    EXPECT_EQ(enter_boot_loader(3), 1);
    EXPECT_EQ(board.wire(), "Mankq72kq..S..S.");
}

// A board in its TARVELIN firmware that answers "Eov." by changing to MAN.
const std::vector<Rule> kReachesMan = {
    {"tarvelin", "S.", "ORVA Plinthex v3,", "", -1},
    {"tarvelin", "Eov.", "", "man", -1},
    {"man", "mxc.", "Yes, menu and comm worx", "", -1},
    {"man", "Mankq72kq.", "", "boot", -1},
    {"boot", "S.", "AVR3", "", -1},
    {"", "mci.", "PX3-00012345", "", -1},
};

// A TARVELIN board that ignores "Eov." but takes the direct command.
const std::vector<Rule> kDirectOnly = {
    {"tarvelin", "S.", "ORVA Plinthex v3,", "", -1},
    {"tarvelin", "\x7F\x33", "", "boot", -1},
    {"boot", "S.", "AVR3", "", -1},
};

// After "Eov." the board is in MAN, where "S." gets no answer. "mxc." then finds MAN, so the
// access command follows, then two boot probes.
TEST(BootloaderEntry, FromTarvelinThroughMan) {
    ScriptedBoard board(kReachesMan, "tarvelin");
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    EXPECT_EQ(enter_boot_loader(2), 1);
    EXPECT_EQ(board.wire(), "Eov..S.mxc.Mankq72kq..S..S.");
}

// "Eov." has no rule, so ".S." still finds TARVELIN and the 0x7F '3' pair is sent. The literal is
// split because "\x7F3" would be read as one hex escape.
TEST(BootloaderEntry, FromTarvelinDirectlyWhenManIsNotReached) {
    ScriptedBoard board(kDirectOnly, "tarvelin");
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    EXPECT_EQ(enter_boot_loader(2), 1);
    EXPECT_EQ(board.wire(),
              "Eov..S.\x7F"
              "3.S..S.");
}

// The program as a process against a scripted board.
RunResult runAgainst(ScriptedBoard &board, const char *command) {
    return runProcess({CHEXFLASH_BIN, "-c", command, "-p", board.slave()}, 20000);
}

// MAN firmware with no rule for the access command: the run exits 1 after printing FAIL. The last
// 11 wire bytes are the final probe ("mxc..S.mxc."), with no 'E'.
TEST(BootloaderEntry, FailureEndsTheRunWithoutE) {
    // MAN firmware that never takes the access code.
    ScriptedBoard board(
        std::vector<Rule>{{"", "mxc.", "Yes, menu and comm worx", "", -1}, {"", "mci.", "PX3-00012345", "", -1}}, "");
    const RunResult r = runAgainst(board, "write");
    EXPECT_EQ(r.status, 1);
    const std::string tail = "Current State: MAN \r\n" + kBoardSerialNumber + "Enter bootloader: FAIL! \r\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    const std::string wire = board.wire();
    EXPECT_EQ(wire.substr(wire.size() - 11), "mxc..S.mxc.") << "the run ends on the failed probe";
}

// The single-use silent "S." rule sits first, so it swallows only the first probe. The second
// probe finds TARVELIN after one "BUFF:" line.
TEST(RunSequence, SecondProbeAfterAnUnrecognisedFirst) {
    // The board sleeps through the first probe.
    std::vector<Rule> rules = {{"", "S.", "", "", 1}};
    rules.insert(rules.end(), kReachesMan.begin(), kReachesMan.end());
    ScriptedBoard board(rules, "tarvelin");
    const RunResult r = runAgainst(board, "verify");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("BUFF:Current State: TARVELIN \r\n"), std::string::npos) << r.out;
    // Print of the serial number switched the board to MAN; entry still starts with "Eov.".
    EXPECT_NE(r.out.find(kEnteredBootloader + kVerifyHead + "\t\nNumber of failed checksum: 0\r\n"), std::string::npos)
        << r.out;
    const std::string entry = "Eov..S.mxc.Mankq72kq..S..S.E";
    std::string wire;
    // The board thread may not yet have stored the last byte, so this waits up to 50 times 20000
    // microseconds for the closing 'E'.
    for (int i = 0; i < 50 && (wire = board.wire()).back() != 'E'; ++i) usleep(20000);
    ASSERT_GE(wire.size(), entry.size());
    EXPECT_EQ(wire.substr(wire.size() - entry.size()), entry) << "entry begins with Eov. again";
}

// With no rules, both probes print an empty "BUFF:" and the run stops with status 1 after sending
// two ".S.mxc." rounds.
TEST(RunSequence, TwoUnrecognisedProbesStop) {
    ScriptedBoard board(std::vector<Rule>{}, "");
    const RunResult r = runAgainst(board, "verify");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("BUFF:")), "BUFF:BUFF:" + kUnknownState);
    EXPECT_EQ(board.wire(), ".S.mxc..S.mxc.");
}

// State 1 is already the boot loader, so nothing is written. The sleep gives the board thread time
// to record any byte that was sent.
TEST(BootloaderEntry, AlreadyInBootSendsAndPrintsNothing) {
    ScriptedBoard board{Replies{}};
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    try_to_enter_bootloader(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    usleep(20000);
    EXPECT_EQ(board.wire(), "");
}

// print_idx right-aligns to width 4. getChecksumValue reads four bytes high first, so 12 34 56 78
// gives 0x12345678. checksum_check compares only the upper 16 bits: 0x1234FFFF against 0x12340000
// passes.
TEST(PageCommands, ProgressNumbersAndChecksums) {
    const struct {
        int idx;
        const char *text;
    } idx[] = {{0, "   0"}, {9, "   9"}, {10, "  10"}, {99, "  99"}, {100, " 100"}, {511, " 511"}};
    for (const auto &c : idx) {
        testing::internal::CaptureStdout();
        print_idx(c.idx);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    }
    const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(getChecksumValue(bytes), 0x12345678u);
    EXPECT_EQ(checksum_check(0x1234FFFF, 0x12340000), 0);
    EXPECT_EQ(checksum_check(0x12350000, 0x12340000), -1);  // bit 16 differs
    EXPECT_EQ(checksum_check(0x00000000, 0x0000FFFF), 0);
}

}  // namespace
