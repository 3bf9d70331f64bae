// Each fault setting of the core, once. (The reply delay and vanishing are
// the transport's doing and are run against the process.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_bytes.h"

namespace {

// One fault case: a fresh board in mode with faults set is fed in and must answer exactly reply.
struct faultCase {
    const char *name;
    board_mode_t mode;
    board_faults_t faults;
    std::string in;
    std::string reply;
};

uint8_t gData[kBoardPageSize];
// The comma expression fills gData with trickyPage during static initialisation and yields true;
// the first test asserts the flag before any case uses gData.
const bool gDataReady = (trickyPage(gData, 5), true);

std::string sumOf(const uint8_t *page) { return be32(boardsimPageChecksum(page)); }

TEST(BoardFaults, RepliesUnderEachFault) {
    ASSERT_TRUE(gDataReady);
    const std::string w = cmdWrite(gData);
    const std::string sum = sumOf(gData);
    const std::string G3(3, static_cast<char>(kBoardGarbageByte));
    // f starts from a default-constructed board_faults_t and applies set, so each case states only
    // the fields it changes.
    auto f = [](auto set) {
        board_faults_t x;
        set(x);
        return x;
    };
    // With silentFrom 3 the first two selects answer, and the third select, the fourth and the
    // later mci. get nothing. dropAddressPage 7 swallows only the first select of page 7 unless
    // dropAddressAlways is set. writeExtra 0 still appends a zero byte. A zero-length checksum
    // leaves the board still answering S. garbagePage 7 puts garbage only before page 7's select
    // and write replies, not before the serial. With checkPageCode, a write carrying 0x12340000 is
    // refused and the page stays erased.
    const faultCase cases[] = {
        {"silent", board_mode_t::tarvelin, f([](board_faults_t &x) { x.silent = true; }), ".S.mci.", ""},
        {"silent from 3rd page command", board_mode_t::boot, f([](board_faults_t &x) { x.silentFrom = 3; }),
         cmdSelect(1) + cmdSelect(2) + cmdSelect(3) + cmdSelect(4) + "mci.", "\r\r"},
        {"drop address once", board_mode_t::boot, f([](board_faults_t &x) { x.dropAddressPage = 7; }),
         cmdSelect(7) + cmdSelect(7) + cmdSelect(7) + kCmdChecksum, "\r\r" + be32(0x5B2F0000)},
        {"drop address always", board_mode_t::boot,
         f([](board_faults_t &x) { x.dropAddressPage = 7, x.dropAddressAlways = true; }),
         cmdSelect(6) + cmdSelect(7) + cmdSelect(7) + cmdSelect(8), "\r\r"},
        {"address reply", board_mode_t::boot, f([](board_faults_t &x) { x.addressReply = 'A'; }),
         cmdSelect(7) + w + cmdSelect(8), "A\rA"},
        {"refuse write", board_mode_t::boot, f([](board_faults_t &x) { x.writeReplyPage = 7; }),
         cmdSelect(7) + w + kCmdChecksum + cmdSelect(8) + w, "\rN" + be32(0x5B2F0000) + "\r\r"},
        {"other write reply", board_mode_t::boot,
         f([](board_faults_t &x) { x.writeReplyPage = 7, x.writeReply = 'Y'; }), cmdSelect(7) + w + kCmdChecksum,
         "\rY" + sum},
        {"two-byte write reply", board_mode_t::boot, f([](board_faults_t &x) { x.writeExtra = 'x'; }), cmdSelect(7) + w,
         "\r\rx"},
        {"two-byte refusal", board_mode_t::boot, f([](board_faults_t &x) { x.writeExtra = 0, x.writeReplyPage = 7; }),
         cmdSelect(7) + w, std::string("\rN\0", 3)},
        {"short checksum for one page", board_mode_t::boot,
         f([](board_faults_t &x) { x.shortChecksumPage = 7, x.shortChecksumLen = 2; }),
         cmdSelect(7) + kCmdChecksum + cmdSelect(8) + kCmdChecksum, "\r\x5B\x2F\r" + be32(0x5B2F0000)},
        {"no checksum for any page", board_mode_t::boot,
         f([](board_faults_t &x) { x.shortChecksumPage = kBoardAllPages, x.shortChecksumLen = 0; }),
         cmdSelect(7) + kCmdChecksum + cmdSelect(8) + kCmdChecksum + "S.", "\r\r" + std::string(kBoardIdBoot)},
        {"wrong checksum", board_mode_t::boot, f([](board_faults_t &x) { x.badChecksumPage = 7; }),
         cmdSelect(7) + kCmdChecksum + cmdSelect(8) + kCmdChecksum, "\r" + be32(0x5B2E0000) + "\r" + be32(0x5B2F0000)},
        {"garbage before every reply", board_mode_t::tarvelin, f([](board_faults_t &x) { x.garbageCount = 3; }),
         ".S.mci.", G3 + kBoardIdTarvelin + G3 + kBoardDefaultSerial},
        {"garbage for one page", board_mode_t::boot,
         f([](board_faults_t &x) { x.garbageCount = 3, x.garbagePage = 7; }),
         cmdSelect(6) + cmdSelect(7) + w + "mci." + cmdSelect(8),
         "\r" + G3 + "\r" + G3 + "\r" + kBoardDefaultSerial + "\r"},
        {"page code checked", board_mode_t::boot, f([](board_faults_t &x) { x.checkPageCode = true; }),
         cmdSelect(7) + cmdWrite(gData, 0x12340000) + kCmdChecksum + w + kCmdChecksum,
         "\rN" + be32(0x5B2F0000) + "\r" + sum},
    };
    for (const faultCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = newBoard(c.mode, c.faults);
        EXPECT_EQ(feed(b.get(), c.in), c.reply);
    }
}

TEST(BoardFaults, SilentBoardIgnoresInput) {
    board_faults_t x;
    // With silentFrom 2 the first select answers and the write, the second page command, gets
    // nothing. From then on the board is dead and no input is handled, so every flash byte stays
    // 0xFF.
    x.silentFrom = 2;
    auto b = newBoard(board_mode_t::boot, x);
    EXPECT_EQ(feed(b.get(), cmdSelect(7) + cmdWrite(gData) + cmdSelect(8) + cmdWrite(gData)), "\r");
    EXPECT_TRUE(b->dead);
    for (uint32_t i = 0; i < kBoardFlashSize; i++) ASSERT_EQ(b->flash[i], 0xFF) << i;
}

TEST(BoardFaults, VanishesOnNthByteWithoutHandlingIt) {
    board_faults_t x;
    // vanishAfter 4: the two bytes of the first S. are answered. In the second feed, byte three is
    // taken, but byte four vanishes the board before it completes the command, so no id comes back
    // and bytesIn stops at 4.
    x.vanishAfter = 4;
    auto b = newBoard(board_mode_t::tarvelin, x);
    EXPECT_EQ(feed(b.get(), "S."), kBoardIdTarvelin);
    EXPECT_FALSE(b->vanished);
    EXPECT_EQ(feed(b.get(), "S.S."), "");
    EXPECT_TRUE(b->vanished);
    EXPECT_EQ(b->bytesIn, 4u);
}

}  // namespace
