// Building the page image from a chex stream, and its listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "flasher_image.h"

namespace {

// One chex data line for 16 bytes at a 16-bit address, with an optional page code.
std::string chexLine(uint16_t address, uint8_t fill, const char *code = nullptr) {
    // The record is count 0x10, the 16-bit address high byte first, type 0, sixteen data bytes and
    // a checksum byte. For address 0x1230 and fill 0x40 the data bytes run 0x40 to 0x4F.
    uint8_t rec[21] = {0x10, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0};
    for (int i = 0; i < 16; ++i) rec[4 + i] = static_cast<uint8_t>(fill + i);
    uint8_t sum = 0;
    for (int i = 0; i < 20; ++i) sum = static_cast<uint8_t>(sum + rec[i]);
    // The checksum is the two's complement of the first twenty bytes' sum, so all twenty-one bytes
    // add to zero modulo 256, which is what the loader accepts as a good line.
    rec[20] = static_cast<uint8_t>(-sum);
    std::string s = "C:";
    char hex[3];
    for (uint8_t b : rec) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        s += hex;
    }
    if (code != nullptr) {
        s += ":";
        s += code;
    }
    return s + "\r\n";
}

// Going by the extension test below, data lines after this record land 0x10000 higher: address
// 0x0100 becomes page 257 with base 0x10100.
const char kExt[] = "C:020000021000EC\r\n";

class Image : public ::testing::Test {
  protected:
    // ext_address is global and outlives a load, so it is cleared on both sides of each test;
    // otherwise one test's extension record would shift every address in the next.
    void SetUp() override { ext_address = 0; }
    void TearDown() override { ext_address = 0; }

    // Loads the text and returns the checksum-error count; messages are swallowed.
    int load(const std::string &text) {
        // loadChexFile reads a FILE stream, so the text goes into a temporary file and is rewound
        // before the load starts reading.
        std::FILE *f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int errors = loadChexFile(f);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        std::fclose(f);
        return errors;
    }

    static std::string listing() {
        testing::internal::CaptureStdout();
        print_hexFile_Statistics();
        return testing::internal::GetCapturedStdout();
    }

    // A page counts as present when isValidCryptoCheckSum is nonzero; the test for a line without
    // a code shows this flag is set even when no code was read.
    static int presentCount() {
        int n = 0;
        for (const auto &p : allPageBuffer) n += p.isValidCryptoCheckSum != 0;
        return n;
    }
};

// With no lines, every page keeps its 256 bytes of 0xFF and both listing headings are printed with
// nothing after them.
TEST_F(Image, EmptyFileLeavesEveryPageAbsentAndBlank) {
    EXPECT_EQ(load(""), 0);
    EXPECT_EQ(presentCount(), 0);
    for (const auto &p : allPageBuffer) {
        ASSERT_EQ(p.len, 256);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(p.buf[i], 0xFF);
    }
    EXPECT_EQ(listing(), "Firmware pages in chex:\r\n\r\nBootloader section pages in chex:\r\n\r\n");
}

TEST_F(Image, OneLineFillsItsSlotOnly) {
    load(chexLine(0x1230, 0x40, "89ABCDEF"));
    // The page index is address bits 8 to 23, so 0x1230 gives page 0x12 = 18, base 0x1200 and
    // offset 0x30.
    const pagebuffer_t &p = allPageBuffer[18];
    EXPECT_NE(p.isValidCryptoCheckSum, 0);
    EXPECT_EQ(p.base_address, 0x1200u);
    EXPECT_EQ(p.cryptoCheckSum, 0x89ABCDEFu);
    for (int i = 0; i < 256; ++i) {
        // Only offsets 0x30 to 0x3F hold the line's bytes 0x40 to 0x4F; every other byte stays
        // 0xFF.
        const int expected = (i >= 0x30 && i < 0x40) ? 0x40 + (i - 0x30) : 0xFF;
        ASSERT_EQ(p.buf[i], expected) << "offset " << i;
    }
    EXPECT_EQ(presentCount(), 1);
}

TEST_F(Image, LaterBytesOverwriteButFirstCodeStays) {
    // Both lines address offset 0 of page 1: the second line's data replaces the first, but the
    // code stays the first line's.
    load(chexLine(0x0100, 0x10, "11110000") + chexLine(0x0100, 0x80, "22220000"));
    const pagebuffer_t &p = allPageBuffer[1];
    EXPECT_EQ(p.buf[0], 0x80);
    EXPECT_EQ(p.buf[15], 0x8F);
    EXPECT_EQ(p.cryptoCheckSum, 0x11110000u);
}

TEST_F(Image, CodeComesFromFirstLineInFileOrder) {
    // Both addresses are on page 2; the line read first supplies the code even though its address
    // is the higher one.
    load(chexLine(0x02F0, 0, "AAAA0001") + chexLine(0x0200, 0, "BBBB0002"));
    EXPECT_EQ(allPageBuffer[2].cryptoCheckSum, 0xAAAA0001u);
}

TEST_F(Image, PageWithoutWellFormedCodeTakesNoStrayCode) {
    // Page 3 has no code at all; page 4's first line has a malformed one and
    // its second a good one; a rejected line's code must not leak anywhere.
    std::string text = chexLine(0x0100, 0, "CAFE0001");                   // page 1
    // The load below must count exactly one checksum error, and this is the only line built to
    // fail. Its address is on page 18, which must stay absent.
    text += "C:10120000000102030405060708090A0B0C0D0E0F67:DEAD0002\r\n";  // rejected
    text += chexLine(0x0300, 0);                                          // page 3, no code
    text += chexLine(0x0400, 0, "1234");                                  // page 4, malformed
    text += chexLine(0x0410, 0, "BEEF0004");                              // page 4, good
    text += chexLine(0x0420, 0, "FFFF0004");                              // page 4, too late
    EXPECT_EQ(load(text), 1);
    EXPECT_EQ(allPageBuffer[1].cryptoCheckSum, 0xCAFE0001u);
    EXPECT_NE(allPageBuffer[3].isValidCryptoCheckSum, 0);
    EXPECT_EQ(allPageBuffer[3].cryptoCheckSum, 0u);
    // Page 4's malformed four-digit code is skipped, the next well-formed code is taken, and the
    // later one is ignored.
    EXPECT_EQ(allPageBuffer[4].cryptoCheckSum, 0xBEEF0004u);
    EXPECT_EQ(allPageBuffer[18].isValidCryptoCheckSum, 0) << "rejected line made its page present";
}

TEST_F(Image, RecordPastPageEndDoesNotReachNextPage) {
    // The sixteen bytes start at offset 0xF8. The first eight fill 0xF8 to 0xFF of page 5, and the
    // rest are dropped rather than spilling into page 6.
    load(chexLine(0x05F8, 0x20));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(allPageBuffer[5].buf[0xF8 + i], 0x20 + i);
    EXPECT_EQ(allPageBuffer[6].isValidCryptoCheckSum, 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(allPageBuffer[6].buf[i], 0xFF);
}

TEST_F(Image, ExtensionSplitsAddressesAndListsBothAreas) {
    // Before the extension the lines land on pages 1 and 18; after it they land on 257, 504, 503
    // and 511. The listing sorts them by index, with pages up to 503 under firmware and 504 onward
    // under the bootloader.
    std::string text = chexLine(0x0100, 0) + chexLine(0x1200, 0) + kExt + chexLine(0x0100, 0) + chexLine(0xF800, 0) +
                       chexLine(0xF700, 0) + chexLine(0xFF00, 0);
    load(text);
    EXPECT_NE(allPageBuffer[1].isValidCryptoCheckSum, 0);
    EXPECT_NE(allPageBuffer[257].isValidCryptoCheckSum, 0);
    EXPECT_EQ(allPageBuffer[257].base_address, 0x10100u);
    EXPECT_EQ(listing(),
              "Firmware pages in chex:\r\n 1 18 257 503\r\nBootloader section pages in chex:\r\n 504 511\r\n");
}

TEST_F(Image, LongAndBinaryLinesStayInBounds) {
    // A 1000-character line is read in 128-byte pieces; NUL bytes and binary
    // noise are rejected line by line; the good line after them still lands.
    std::string text(1000, 'C');
    text += "\n";
    // The explicit length of 14 keeps the two NUL bytes inside the string instead of ending it at
    // the first one.
    text += std::string("C:\0\0garbage\xff\xfe\x01", 14) + "\n";
    for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 37);
    text += "\n" + chexLine(0x0700, 1, "00070007");
    // None of the junk counts as a checksum error.
    EXPECT_EQ(load(text), 0);
    EXPECT_EQ(presentCount(), 1);
    EXPECT_EQ(allPageBuffer[7].cryptoCheckSum, 0x00070007u);
}

TEST(PageIdx, BitsEightToTwentyThree) {
    EXPECT_EQ(getPageIdx(0x1F700), 503);
    EXPECT_EQ(getPageIdx(0x1FFFF), 511);
    // Bits 8 to 23 of 0x12345678 are 0x3456; the higher bits are discarded.
    EXPECT_EQ(getPageIdx(0x12345678), 0x3456);
}

}  // namespace
