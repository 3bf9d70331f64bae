// Board protocol functions in-process against the simulated board's model,
// behind the scripted port: no pty, no threads, the same dialogue every time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_layout.h"
#include "chex.h"
#include "expected_output.h"
#include "flasher_device.h"
#include "flasher_flash.h"
#include "flasher_image.h"
#include "interface.h"
#include "serial_fake.h"

namespace {

// A fresh board of this mode on the port.
void connect(board_mode_t mode, const board_faults_t *faults = nullptr) {
    fake_port_board(mode, faults);
    // A failed ASSERT in this helper ends only connect, so the calling test keeps running and its
    // own expectations then fail as well.
    ASSERT_EQ(OpenSerialPort("model"), 1);
    ASSERT_EQ(SetBaudRate(115200), 1);
}

// One row per board mode: the state getState must return, what it prints and the bytes it sends.
struct StateCase {
    const char *name;
    board_mode_t mode;
    int state;
    const char *out;   // exact stdout of getState
    const char *wire;  // exact bytes the host sent
};

// The wire column shows tarvelin and boot settled after the first exchange, while man and m168
// need a second one; only m168 leaves anything on stdout.
const StateCase kStates[] = {
    {"tarvelin", board_mode_t::tarvelin, kStateTarvelin, "", ".S."},
    {"boot", board_mode_t::boot, kStateBoot, "", ".S."},
    {"man", board_mode_t::man, kStateMan, "", ".S.mxc."},
    {"m168", board_mode_t::m168, kStateM168, "BUFF:m168blsOK", ".S.mxc."},
};

// Lets gtest name a failing case by its name field rather than dumping the struct's bytes.
void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

class ModelGetState : public ::testing::TestWithParam<StateCase> {};

TEST_P(ModelGetState, RecognisesEachMode) {
    const StateCase &c = GetParam();
    connect(c.mode);
    testing::internal::CaptureStdout();
    EXPECT_EQ(getState(), c.state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(fake_port_host_bytes(), c.wire);
    EXPECT_EQ(fake_port_board_state().mode, c.mode) << "probing changes no mode";
}

// Test names come from the name field, for example Modes/ModelGetState.RecognisesEachMode/m168, so
// each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Modes, ModelGetState, ::testing::ValuesIn(kStates),
                         [](const testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

TEST(ModelSerialNumber, PrintsTheBoardsNumber) {
    connect(board_mode_t::boot);
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_serial_number(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kBoardSerialNumber);
    // Even from boot mode, the serial number costs a second exchange after the probe.
    EXPECT_EQ(fake_port_host_bytes(), ".S.mci.");
}

struct EntryCase {
    const char *name;
    board_mode_t mode;
    int state;
    const char *wire;
};

// Starting from tarvelin, the host sends its own prefix, probes again and then follows the same
// sequence as man; man and m168 send identical bytes, and a board already in boot gets nothing,
// yet entry still succeeds.
const EntryCase kEntries[] = {
    {"tarvelin_through_man", board_mode_t::tarvelin, kStateTarvelin, "Eov..S.mxc.Mankq72kq..S..S."},
    {"man", board_mode_t::man, kStateMan, "Mankq72kq..S..S."},
    {"m168", board_mode_t::m168, kStateM168, "Mankq72kq..S..S."},
    {"boot_sends_nothing", board_mode_t::boot, kStateBoot, ""},
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

class ModelBootloaderEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ModelBootloaderEntry, ReachesBoot) {
    const EntryCase &c = GetParam();
    connect(c.mode);
    // enter_boot_loader is given the state the caller already found, so it sends no probe of its
    // own first.
    EXPECT_EQ(enter_boot_loader(c.state), 1);
    EXPECT_EQ(fake_port_host_bytes(), c.wire);
    EXPECT_EQ(fake_port_board_state().mode, board_mode_t::boot);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModelBootloaderEntry, ::testing::ValuesIn(kEntries),
                         [](const testing::TestParamInfo<EntryCase> &info) { return std::string(info.param.name); });

// A small image: 16 bytes at the start of pages 0, 1 and 18, the rest of
// each page erased, each page with the code the board computes for it.
class ModelFlash : public ::testing::Test {
  protected:
    // Three pages, which is why presentPages must report 3 and an erased board fails 3 checksums.
    static constexpr int kPages[] = {0, 1, 18};

    void SetUp() override {
        // The whole flash starts erased (0xFF), so bytes outside the 16 written per page compare
        // against the erased value.
        expected_.assign(kBoardFlashSize, 0xFF);
        // The chex writer boardsim's chexgen uses, page codes included.
        static chex_image_t image;
        chexImageInit(&image);
        char err[128] = "";
        for (const int page : kPages) {
            uint8_t *p = expected_.data() + page * kBoardPageSize;
            // Byte i of page p is p*16+i+1 truncated to 8 bits: page 0 holds 1..16, page 1 holds
            // 17..32, and page 18 gives 289..304, which become 33..48; none equals 0xFF.
            for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(page * 16 + i + 1);
            ASSERT_TRUE(chexAdd(&image, static_cast<uint32_t>(page * kBoardPageSize), p, 16, err, sizeof err)) << err;
        }
        std::string chex;
        // chexEmit hands each line to the lambda, which appends it to chex through ctx.
        chexEmit(
            &image, [](const char *line, void *ctx) { *static_cast<std::string *>(ctx) += line; }, &chex);
        // fmemopen lets loadChexFile parse the text straight from memory, with no temporary file.
        std::FILE *stream = fmemopen(chex.data(), chex.size(), "r");
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(loadChexFile(stream), 0);
        std::fclose(stream);
        for (const int page : kPages) {
            // The loader's page buffers must equal the fixture over whole pages, including the
            // erased remainder.
            ASSERT_EQ(std::memcmp(allPageBuffer[page].buf, expected_.data() + page * kBoardPageSize, kBoardPageSize), 0)
                << "page " << page << " of the fixture";
        }
        ASSERT_EQ(presentPages(kPageCount), 3);
    }

    std::vector<uint8_t> expected_;
};

TEST_F(ModelFlash, WriteThenVerifyLeavesTheImageInFlash) {
    connect(board_mode_t::boot);
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeFlash(), 0);
    // writeFlash returns its number of failed pages and reports each page with a right-aligned
    // number and its result.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kWriteHead + "   0(OK)   1(OK)  18(OK)");
    const board_t &board = fake_port_board_state();
    EXPECT_EQ(std::memcmp(board.flash, expected_.data(), kBoardFlashSize), 0) << "the board's flash is the image";

    testing::internal::CaptureStdout();
    EXPECT_EQ(verifyFlash(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kVerifyHead + "   0   1  18\t\nNumber of failed checksum: 0\r\n");
}

TEST_F(ModelFlash, VerifyOfAnErasedBoardFailsEveryPage) {
    connect(board_mode_t::boot);
    testing::internal::CaptureStdout();
    // A fresh board is erased, so every page's checksum differs from the image's and verify
    // returns 3.
    EXPECT_EQ(verifyFlash(), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Number of failed checksum: 3\r\n"), std::string::npos) << out;
}

TEST_F(ModelFlash, RefusedWriteIsCountedAndLeavesThePage) {
    board_faults_t faults;
    // The board answers the write of page 1 with 'N'; writeFlash counts one failure and still goes
    // on to page 18.
    faults.writeReplyPage = 1;
    faults.writeReply = 'N';
    connect(board_mode_t::boot, &faults);
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeFlash(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kWriteHead + "   0(OK)   1(Huston ...!)  18(OK)");
    const board_t &board = fake_port_board_state();
    const std::vector<uint8_t> ff(kBoardPageSize, 0xFF);
    EXPECT_EQ(std::memcmp(board.flash + kBoardPageSize, ff.data(), kBoardPageSize), 0) << "page 1 untouched";
    EXPECT_EQ(std::memcmp(board.flash + 18 * kBoardPageSize, expected_.data() + 18 * kBoardPageSize, kBoardPageSize),
              0);
}

}  // namespace
