// chex line parsing: results, decoded fields and the exact messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "intel_hex.h"

namespace {

// One input line, with its expected return value, the expected addressB (checked only on success)
// and the exact standard error text.
struct ParseCase {
    const char *name;
    const char *line;
    int result;
    uint32_t addressB;  // checked when result is 0
    const char *err;    // exact standard error
};

// The table shows that empty ':' tokens are skipped and tokens after the fourth are ignored. The
// byte count field is not compared with the data length: a count of 0x20 with 16 data bytes passes
// when the checksum drops by 0x10, from 0x66 to 0x56. Rejections return -3 for a checksum, -2 for
// a record type other than 00 (tested before the checksum), and -1, -2 or -11 from tokenising,
// each followed by a "length" note.
const ParseCase kCases[] = {
    {"plain", "C:10120000000102030405060708090A0B0C0D0E0F66", 0, 0x1200, ""},
    {"lower_case_digits", "C:10120000000102030405060708090a0b0c0d0e0f66", 0, 0x1200, ""},
    {"doubled_separator", "C::10120000000102030405060708090A0B0C0D0E0F66", 0, 0x1200, ""},
    {"leading_and_trailing_separators", ":C:10120000000102030405060708090A0B0C0D0E0F66:", 0, 0x1200, ""},
    {"byte_count_not_consulted", "C:20120000000102030405060708090A0B0C0D0E0F56", 0, 0x1200, ""},
    {"four_tokens_ignore_the_rest", "C:10120000000102030405060708090A0B0C0D0E0F66:x:y", 0, 0x1200, ""},
    {"ten_tokens_counted_not_stored", "C:10120000000102030405060708090A0B0C0D0E0F66:a:b:c:d:e:f:g:h", 0, 0x1200, ""},
    {"checksum_error", "C:10120000000102030405060708090A0B0C0D0E0F67", -3, 0,
     "NOTE: hexfile line neglected (checksum): C:10120000000102030405060708090A0B0C0D0E0F67\n"},
    {"type_01", "C:10120001000102030405060708090A0B0C0D0E0F65", -2, 0,
     "NOTE: hexfile line neglected (type=01): C:10120001000102030405060708090A0B0C0D0E0F65\n"},
    {"type_tested_before_checksum", "C:10120001000102030405060708090A0B0C0D0E0F66", -2, 0,
     "NOTE: hexfile line neglected (type=01): C:10120001000102030405060708090A0B0C0D0E0F66\n"},
    {"eof_record", "C:00000001FF", -1, 0,
     "getLineBytes() error!!!\nNOTE: getLineTokens() value -1"
     "NOTE: hexfile line neglected (length): C:00000001FF\n"},
    {"plain_intel_hex", ":10120000000102030405060708090A0B0C0D0E0F66", -2, 0,
     "not a chex file error!!!\nNOTE: getLineTokens() value -2"
     "NOTE: hexfile line neglected (length): :10120000000102030405060708090A0B0C0D0E0F66\n"},
    {"lead_token_only", "C", -11, 0, "NOTE: getLineTokens() value -11NOTE: hexfile line neglected (length): C\n"},
    {"lead_token_and_separator", "C:", -11, 0,
     "NOTE: getLineTokens() value -11NOTE: hexfile line neglected (length): C:\n"},
    {"only_colons", ":::", -11, 0, "NOTE: getLineTokens() value -11NOTE: hexfile line neglected (length): :::\n"},
    {"empty", "", -11, 0, "NOTE: getLineTokens() value -11NOTE: hexfile line neglected (length): \n"},
    {"lone_line_end", "\n", -2, 0,
     "not a chex file error!!!\nNOTE: getLineTokens() value -2NOTE: hexfile line neglected (length): \n\n"},
    {"extension_line_with_blank", "C:020000021000EC ", -1, 0,
     "getLineBytes() error!!!\nNOTE: getLineTokens() value -1"
     "NOTE: hexfile line neglected (length): C:020000021000EC \n"},
    {"bad_digit", "C:1012000000010203040506070809XA0B0C0D0E0F66", -3, 0,
     "ERROR: not a hexa digit: X\n"
     "NOTE: hexfile line neglected (checksum): C:1012000000010203040506070809XA0B0C0D0E0F66\n"},
    {"short_page_code_still_accepted", "C:10120000000102030405060708090A0B0C0D0E0F66:1234567", 0, 0x1200,
     "getCryptoCheckSum() error!!! length: 7\n"},
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParseLine : public ::testing::TestWithParam<ParseCase> {
  protected:
    // ext_address is global state that parseLine adds to addresses, so a leftover extension from
    // another test would shift every expected addressB.
    void SetUp() override { ext_address = 0; }
};

TEST_P(ParseLine, ResultFieldsAndMessages) {
    const ParseCase &c = GetParam();
    line_t line{};
    // Sentinel that shows whether a rejected line wrote the address field.
    line.addressB = 0xDEADBEEF;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int result = parseLine(c.line, &line);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
    if (c.result == 0) {
        EXPECT_EQ(line.addressB, c.addressB);
        // 21 is 1 count byte, 2 address bytes, 1 type byte, 16 data bytes and 1 checksum byte. The
        // data bytes 00..0F therefore start at index 4.
        EXPECT_EQ(line.rawLength, 21);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(line.rawBytes[4 + i], i) << "data byte " << i;
    } else {
        EXPECT_EQ(line.addressB, 0xDEADBEEFu) << "a rejected line must not set the address";
    }
}

// The case names double as gtest test names, so each must contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseLine, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// A null line is rejected before any message is printed.
TEST(ParseLineState, NoLineGivenIsMinusOneAndSilent) {
    line_t line{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseLine(nullptr, &line), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A type-02 line returns -5, prints to stdout and sets ext_address to 1. From then on, 0x10000 is
// added to each address, so 0xFFF0 becomes 0x1FFF0. The global is reset at the end so later tests
// start unshifted.
TEST(ParseLineState, ExtensionLineSwitchesAddressesUp) {
    ext_address = 0;
    line_t line{};
    const char *high = "C:10FFF000000102030405060708090A0B0C0D0E0F89";
    ASSERT_EQ(parseLine(high, &line), 0);
    EXPECT_EQ(line.addressB, 0xFFF0u);

    testing::internal::CaptureStdout();
    line.addressB = 0x42;
    EXPECT_EQ(parseLine("C:020000021000EC", &line), -5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "address extension detected\r\n");
    EXPECT_EQ(line.addressB, 0x42u) << "the extension line writes nothing into the record";
    EXPECT_EQ(ext_address, 1);

    ASSERT_EQ(parseLine(high, &line), 0);
    EXPECT_EQ(line.addressB, 0x1FFF0u);
    ext_address = 0;
}

TEST(ParseLineState, PageCodeFieldsWrittenOnlyByTheirToken) {
    ext_address = 0;
    line_t line{};
    // Page code decoded first, even though the record is then rejected.
    testing::internal::CaptureStderr();
    // The checksum 67 fails, but the fifth token has already been decoded into rawCBytes.
    EXPECT_EQ(parseLine("C:10120000000102030405060708090A0B0C0D0E0F67:89ABcdef", &line), -3);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.isValidRawCBytes, 4);
    const uint8_t code[4] = {0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(std::memcmp(line.rawCBytes, code, 4), 0);

    // A line without page code leaves both fields alone.
    ASSERT_EQ(parseLine("C:10120000000102030405060708090A0B0C0D0E0F66", &line), 0);
    // Without a fifth token, neither field is touched, so the previous values survive.
    EXPECT_EQ(line.isValidRawCBytes, 4);
    EXPECT_EQ(std::memcmp(line.rawCBytes, code, 4), 0);

    // A malformed page code clears the mark but keeps the bytes.
    testing::internal::CaptureStderr();
    // A nine-digit page code prints its length and clears isValidRawCBytes, but rawCBytes keeps
    // the earlier bytes.
    ASSERT_EQ(parseLine("C:10120000000102030405060708090A0B0C0D0E0F66:123456789", &line), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getCryptoCheckSum() error!!! length: 9\n");
    EXPECT_EQ(line.isValidRawCBytes, 0);
    EXPECT_EQ(std::memcmp(line.rawCBytes, code, 4), 0);
}

// A page code with characters that are no hex digits is decoded all the same
// (the line is accepted); the messages come in the line's order, high digit
// of a pair first, and the digits are counted for the loader.
TEST(ParseLineState, BadPageCodeDigitsReportedInOrderAndCounted) {
    ext_address = 0;
    line_t line{};
    testing::internal::CaptureStderr();
    // hexchr_val yields 255 for a bad digit, and a bad high digit shifted left 4 keeps only 0xF0.
    // So "1Z" gives 0x10+0xFF=0x0F, "G4" gives 0xF4, "00" gives 0 and "0x" gives 0xFF. The three
    // bad digits are counted in badCDigits.
    ASSERT_EQ(parseLine("C:10120000000102030405060708090A0B0C0D0E0F66:1ZG4000x", &line), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: not a hexa digit: Z\nERROR: not a hexa digit: G\nERROR: not a hexa digit: x\n");
    EXPECT_EQ(line.isValidRawCBytes, 4);
    EXPECT_EQ(line.badCDigits, 3);
    // A bad high digit is 0xF0 plus the low value, modulo 256.
    const uint8_t code[4] = {static_cast<uint8_t>(0x10 + 0xFF), static_cast<uint8_t>(0xF0 + 4), 0x00,
                             static_cast<uint8_t>(0x00 + 0xFF)};
    EXPECT_EQ(std::memcmp(line.rawCBytes, code, 4), 0);

    // badCDigits is reset by each page code, not accumulated across lines.
    ASSERT_EQ(parseLine("C:10120000000102030405060708090A0B0C0D0E0F66:89ABcdef", &line), 0);
    EXPECT_EQ(line.badCDigits, 0);
}

// Trailing '\r' and '\n' are removed, but index 0 is never cleared: "\r\n" leaves "\r", "\n" stays
// whole, and an inner '\r' is kept. buf holds 32 bytes, enough for every input here.
TEST(Chomp, TrimsLineEndsButNeverTheFirstCharacter) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"C:00\r\n", "C:00"}, {"abc\n\r\n\r", "abc"}, {"\r\n", "\r"}, {"\n", "\n"}, {"", ""}, {"a\rb\n", "a\rb"},
        {"x", "x"},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        chomp(buf);
        EXPECT_STREQ(buf, c.out);
    }
}

// Both letter cases are accepted. Any other character returns 255 and prints the character.
TEST(HexDigits, ValuesAndBadDigitMessage) {
    EXPECT_EQ(hexchr_val('0'), 0);
    EXPECT_EQ(hexchr_val('9'), 9);
    EXPECT_EQ(hexchr_val('A'), 10);
    EXPECT_EQ(hexchr_val('f'), 15);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hexchr_val('g'), 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: not a hexa digit: g\n");
}

}  // namespace
