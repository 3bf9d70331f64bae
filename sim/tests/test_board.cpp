// The protocol as the board speaks it, against the pure core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_bytes.h"

namespace {

// The reply strings come from board_bytes.h; the asserts after the case table pin their lengths,
// so a changed constant shows up there as well as in the cases.
const std::string kTarvId = kBoardIdTarvelin;
const std::string kManId = kBoardIdMan;
const std::string kBootId = kBoardIdBoot;
const std::string kM168Id = kBoardIdM168;
const std::string SERIAL = kBoardDefaultSerial;

// One scripted exchange: a fresh board in mode start is fed in as a single string, and must answer
// exactly reply and end in mode end.
struct exchange {
    const char *name;
    board_mode_t start;
    std::string in;
    std::string reply;
    board_mode_t end;
};

TEST(BoardProtocol, ExchangesPerMode) {
    using M = board_mode_t;
    // Commands end with a dot. A dot alone answers nothing, and junk run into a command makes it
    // unknown until the next dot resets the parse, as the junk cases show. Mode changes chain
    // within one string: Eov. then Mankq72kq. then S. goes from tarvelin via man to boot. Boot
    // leaves on E whether or not a dot follows.
    const exchange cases[] = {
        {"tarvelin wake-up", M::tarvelin, ".", "", M::tarvelin},
        {"tarvelin id", M::tarvelin, ".S.", kTarvId, M::tarvelin},
        {"tarvelin id twice", M::tarvelin, "S.S.", kTarvId + kTarvId, M::tarvelin},
        {"tarvelin menu probe", M::tarvelin, "mxc.", "", M::tarvelin},
        {"tarvelin serial", M::tarvelin, "mci.", SERIAL, M::tarvelin},
        {"tarvelin to man", M::tarvelin, "Eov.", "", M::man},
        {"tarvelin to boot", M::tarvelin,
         ".\x7F"
         "3",
         "", M::boot},
        {"tarvelin ignores man key", M::tarvelin, "Mankq72kq.", "", M::tarvelin},
        {"tarvelin E is no command", M::tarvelin, "E", "", M::tarvelin},
        {"junk glued to a command", M::tarvelin, "xS.", "", M::tarvelin},
        {"junk ended by a dot", M::tarvelin, "zz.S.", kTarvId, M::tarvelin},
        {"long junk", M::tarvelin, std::string(40, 'q') + ".S.", kTarvId, M::tarvelin},
        {"tarvelin via man to boot", M::tarvelin, "Eov.Mankq72kq.S.", kBootId, M::boot},
        {"man id probe", M::man, "S.", "", M::man},
        {"man menu probe", M::man, "mxc.", kManId, M::man},
        {"man serial", M::man, "mci.", SERIAL, M::man},
        {"man to boot", M::man, "Mankq72kq.", "", M::boot},
        {"man ignores 7F 33", M::man, "\x7F\x33", "", M::man},
        {"man ignores Eov", M::man, "Eov.", "", M::man},
        {"boot id", M::boot, ".S.", kBootId, M::boot},
        {"boot menu probe", M::boot, "mxc.", "", M::boot},
        {"boot serial", M::boot, "mci.", SERIAL, M::boot},
        {"boot stays on man key", M::boot, "Mankq72kq.", "", M::boot},
        {"boot end", M::boot, ".E", "", M::tarvelin},
        {"boot end then firmware", M::boot, "ES.", kTarvId, M::tarvelin},
        {"m168 menu probe", M::m168, "mxc.", kM168Id, M::m168},
        {"m168 id probe", M::m168, "S.", "", M::m168},
        {"m168 serial", M::m168, "mci.", SERIAL, M::m168},
        {"m168 to boot", M::m168, "Mankq72kq.S.", kBootId, M::boot},
        {"m168 ignores Eov", M::m168, "Eov.", "", M::m168},
    };
    // Each case gets its own board, so no mode or parse state leaks from one case into the next;
    // SCOPED_TRACE names the failing case.
    for (const exchange &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = newBoard(c.start);
        EXPECT_EQ(feed(b.get(), c.in), c.reply);
        EXPECT_EQ(b->mode, c.end);
    }
    // Checked after the loop: the firmware id is 17 bytes, the man id 23, the serial
    // kBoardSerialLen, and the boot id begins with AVR3 (rfind at position 0 is a prefix test).
    ASSERT_EQ(kTarvId.size(), 17u);
    ASSERT_EQ(kManId.size(), 23u);
    ASSERT_EQ(SERIAL.size(), kBoardSerialLen);
    ASSERT_EQ(kBootId.rfind("AVR3", 0), 0u);
}

TEST(BoardProtocol, SerialNumberIsConfigurable) {
    board_faults_t none;
    // boardInit with default-constructed faults and a 12-character serial; that serial, not
    // kBoardDefaultSerial, is what mci. answers.
    auto b = std::make_unique<board_t>();
    boardInit(b.get(), board_mode_t::man, &none, "ABCDEFGHIJKL");
    EXPECT_EQ(feed(b.get(), "mci."), "ABCDEFGHIJKL");
}

TEST(BoardPages, WriteChecksumEraseRoundTrip) {
    auto b = newBoard(board_mode_t::boot);
    uint8_t data[kBoardPageSize];
    trickyPage(data, 3);
    // page5 points into the board's flash at byte offset 5 * kBoardPageSize, so the write can be
    // checked in place.
    uint8_t *page5 = b->flash + 5 * kBoardPageSize;

    // Each page command is acknowledged with a single CR; the select names the page that the erase
    // and write then act on.
    EXPECT_EQ(feed(b.get(), cmdSelect(5)), "\r");
    EXPECT_EQ(feed(b.get(), cmdErase()), "\r");
    EXPECT_EQ(feed(b.get(), cmdWrite(data)), "\r");
    EXPECT_TRUE(b->flashChanged);
    EXPECT_EQ(std::memcmp(page5, data, kBoardPageSize), 0);
    // The checksum reply is the page checksum as four bytes, most significant first, the same
    // value boardsimPageChecksum gives on the host side.
    EXPECT_EQ(feed(b.get(), kCmdChecksum), be32(boardsimPageChecksum(data)));
    // Neighbours untouched.
    for (uint32_t i = 0; i < kBoardPageSize; i++) {
        ASSERT_EQ(b->flash[4 * kBoardPageSize + i], 0xFF) << i;
        ASSERT_EQ(b->flash[6 * kBoardPageSize + i], 0xFF) << i;
    }
    // Programming replaces the page, whatever was there.
    uint8_t other[kBoardPageSize];
    trickyPage(other, 99);
    // A second write without an erase in between still leaves exactly the new data.
    EXPECT_EQ(feed(b.get(), cmdWrite(other)), "\r");
    EXPECT_EQ(std::memcmp(page5, other, kBoardPageSize), 0);

    // Erase and checksum are fed together: CR for the erase, then 0x5B2F0000, which BoardChecksum
    // shows is the checksum of an all-0xFF page.
    EXPECT_EQ(feed(b.get(), cmdErase() + kCmdChecksum), "\r" + be32(0x5B2F0000));
    for (uint32_t i = 0; i < kBoardPageSize; i++) ASSERT_EQ(page5[i], 0xFF) << i;
    // Seven page commands: select, erase, write, checksum, write, erase, checksum.
    EXPECT_EQ(b->pageCommands, 7u);
}

TEST(BoardPages, LastPageAndHighAddressByte) {
    auto b = newBoard(board_mode_t::boot);
    uint8_t data[kBoardPageSize];
    trickyPage(data, 200);
    // Page 511 lands in the last kBoardPageSize bytes of flash, so the flash holds 512 pages and
    // 511 is the highest valid number.
    EXPECT_EQ(feed(b.get(), cmdSelect(511) + cmdWrite(data)), "\r\r");
    EXPECT_EQ(std::memcmp(b->flash + kBoardFlashSize - kBoardPageSize, data, kBoardPageSize), 0);
    // 0x0105 is page 261, not 5.
    EXPECT_EQ(feed(b.get(), cmdSelect(0x0105) + cmdWrite(data)), "\r\r");
    EXPECT_EQ(std::memcmp(b->flash + 261 * kBoardPageSize, data, kBoardPageSize), 0);
}

TEST(BoardPages, OutOfRangeOrUnselectedPageIsRefused) {
    uint8_t data[kBoardPageSize];
    trickyPage(data, 1);
    // Three ways to have no valid page: no select at all, page 512 just past the end, and 0xFFFF.
    // A select is acknowledged even when out of range; the erase, write and checksum after it
    // answer only N bytes, six in all, and no flash byte changes.
    for (const std::string &prefix : {std::string(), cmdSelect(512), cmdSelect(0xFFFF)}) {
        SCOPED_TRACE(prefix.size());
        auto b = newBoard(board_mode_t::boot);
        std::string reply = prefix.empty() ? "" : "\r";
        EXPECT_EQ(feed(b.get(), prefix + cmdErase() + cmdWrite(data) + kCmdChecksum), reply + "NNNNNN");
        EXPECT_FALSE(b->flashChanged);
        for (uint32_t i = 0; i < kBoardFlashSize; i++) ASSERT_EQ(b->flash[i], 0xFF) << i;
    }
}

TEST(BoardPages, BrokenCommandsFallBackToIdle) {
    struct broken {
        const char *name;
        std::string in;
        std::string reply;
    };
    // A page command cut short or carrying a wrong key is dropped, and the bytes after it are
    // parsed again from idle. The select or S. that follows still gets its normal answer, and the
    // board stays in boot.
    const broken cases[] = {
        {"erase key wrong", std::string("D\xBA\xDF\x00", 4) + cmdSelect(3), "\r"},
        {"D then text", "DS.", kBootId},
        {"Dc then text", "DcS.", kBootId},
        {"DC then address", "DC" + cmdSelect(3), "\r"},
        {"erase key cut by address", "D\xBA" + cmdSelect(3), "\r"},
    };
    for (const broken &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = newBoard(board_mode_t::boot);
        EXPECT_EQ(feed(b.get(), c.in), c.reply);
        EXPECT_EQ(b->mode, board_mode_t::boot);
    }
}

TEST(BoardPages, EndCountsAndLeavesBoot) {
    auto b = newBoard(board_mode_t::boot);
    // Select then E: the select still answers CR, and E counts one end and returns to tarvelin,
    // where the select and checksum bytes get no reply at all.
    EXPECT_EQ(feed(b.get(), cmdSelect(1) + "E"), "\r");
    EXPECT_EQ(b->ends, 1u);
    EXPECT_EQ(b->mode, board_mode_t::tarvelin);
    // Page commands mean nothing outside BOOT.
    EXPECT_EQ(feed(b.get(), cmdSelect(1) + kCmdChecksum), "");
}

TEST(BoardChecksum, CrcAndPageCode) {
    const char *check = "123456789";
    // The CRC over the nine ASCII digits must give the fixed value 0x29B1.
    EXPECT_EQ(boardsimCrc16(reinterpret_cast<const uint8_t *>(check), 9), 0x29B1);
    uint8_t page[kBoardPageSize];
    for (uint32_t i = 0; i < kBoardPageSize; i++) page[i] = static_cast<uint8_t>(i);
    // A page of bytes 0, 1, 2 and so on gives 0x3FBD0000, and an erased page gives 0x5B2F0000, the
    // value the page tests expect after an erase.
    EXPECT_EQ(boardsimPageChecksum(page), 0x3FBD0000u);
    std::memset(page, 0xFF, sizeof page);
    EXPECT_EQ(boardsimPageChecksum(page), 0x5B2F0000u);
}

}  // namespace
