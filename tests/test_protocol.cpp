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

#include "flasher.h"
#include "interface.h"
#include "pty.h"

namespace {

// Answers fixed replies to fixed commands and records every byte it receives.
class ScriptedBoard {
public:
    explicit ScriptedBoard(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
        pty_ = openPty();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedBoard() {
        stop_ = true;
        thread_.join();
        closePty(pty_);
    }
    const std::string &slave() const { return pty_.slave; }
    std::string wire() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wire_;
    }

private:
    void serve() {
        std::string pending;
        while (!stop_) {
            pollfd p = {pty_.master, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            char c;
            if (read(pty_.master, &c, 1) != 1) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wire_ += c;
            }
            pending += c;
            for (const auto &[command, reply] : replies_) {
                if (pending.size() >= command.size() &&
                    pending.compare(pending.size() - command.size(), command.size(), command) == 0) {
                    writeAll(pty_.master, reply.data(), reply.size());
                    pending.clear();
                    break;
                }
            }
        }
    }
    std::map<std::string, std::string> replies_;
    Pty pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string wire_;
};

struct StateCase {
    const char *name;
    std::string sReply;    // reply to "S."
    std::string mxcReply;  // reply to "mxc."
    int state;
    const char *out;       // exact stdout of getState
    const char *wire;      // exact bytes the host sent
};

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

class GetState : public ::testing::TestWithParam<StateCase> {};

TEST_P(GetState, RecognisesTheReply) {
    const StateCase &c = GetParam();
    std::map<std::string, std::string> replies;
    if (!c.sReply.empty()) replies["S."] = c.sReply;
    if (!c.mxcReply.empty()) replies["mxc."] = c.mxcReply;
    ScriptedBoard board(replies);
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    const int state = getState();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(state, c.state);
    std::string wire = board.wire();
    std::string expected = c.wire;
    for (auto &ch : expected) ch = ch == ' ' ? '\0' : ch;
    expected.erase(std::remove(expected.begin(), expected.end(), '\0'), expected.end());
    EXPECT_EQ(wire, expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, GetState, ::testing::ValuesIn(kStates),
                         [](const testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

TEST(SerialNumber, HexLineAndTextLine) {
    ScriptedBoard board({{"S.", "AVR3"}, {"mci.", std::string("AB\0\0\0\0\0\0\0\0\0\0", 12)}});
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_serial_number(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Serial number: 41 42 00 00 00 00 00 00 00 00 00 00\r\n\t AB\n");
    EXPECT_EQ(board.wire(), ".S.mci.");
}

TEST(SerialNumber, ShortReplyPrintsZerosNotStaleBytes) {
    ScriptedBoard board({{"S.", "AVR3"}, {"mci.", "XY"}});
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    print_serial_number();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Serial number: 58 59 00 00 00 00 00 00 00 00 00 00\r\n\t XY\n");
}

TEST(BootloaderEntry, FromManSendsOneCommandAndProbesTwice) {
    ScriptedBoard board({{"Mankq72kq.", ""}, {"S.", "AVR3"}});
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    EXPECT_EQ(enter_boot_loader(3), 1);
    EXPECT_EQ(board.wire(), "Mankq72kq..S..S.");
}

TEST(BootloaderEntry, AlreadyInBootSendsAndPrintsNothing) {
    ScriptedBoard board({});
    ASSERT_EQ(OpenSerialPort(board.slave().c_str()), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
    testing::internal::CaptureStdout();
    try_to_enter_bootloader(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    usleep(20000);
    EXPECT_EQ(board.wire(), "");
}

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
