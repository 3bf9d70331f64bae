// chex line parser, page initialisation and merge.
#include "intel_hex.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

uint8_t ext_address = 0;

namespace {

bool notesOn = true;

// Every message of the parser on standard error goes through here.
void note(const char *format, ...) {
    if (!notesOn) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

const char kExtensionLine[] = "C:020000021000EC";
constexpr std::size_t kRecordDigits = 42;   // 21 bytes
constexpr std::size_t kPageCodeDigits = 8;  // 4 bytes

constexpr uint8_t kNotHex = 255;

// One byte from two digits, high digit first.  The two calls are sequenced
// so that the messages for a pair of bad digits come in the line's order.
// Each digit that is not hex adds one to *bad.
uint8_t hexPair(const char *digits, uint8_t *bad) {
    const uint8_t high = hexchr_val(digits[0]);
    const uint8_t low = hexchr_val(digits[1]);
    *bad = static_cast<uint8_t>(*bad + (high == kNotHex) + (low == kNotHex));
    return static_cast<uint8_t>(high * 16 + low);
}

}  // namespace

void setParserNotes(bool on) { notesOn = on; }

void chomp(char *str) {
    if (str == nullptr) return;
    std::size_t n = std::strlen(str);
    // The first character is never examined, so a line of nothing but a
    // line end keeps one line-end character.
    while (n > 1 && (str[n - 1] == '\r' || str[n - 1] == '\n')) {
        str[--n] = '\0';
    }
}

uint8_t hexchr_val(char hexchr) {
    if (hexchr >= '0' && hexchr <= '9') return static_cast<uint8_t>(hexchr - '0');
    if (hexchr >= 'A' && hexchr <= 'F') return static_cast<uint8_t>(hexchr - 'A' + 10);
    if (hexchr >= 'a' && hexchr <= 'f') return static_cast<uint8_t>(hexchr - 'a' + 10);
    note("ERROR: not a hexa digit: %c\n", hexchr);
    return 255;
}

int lineTokenizer(const char *line, token_t tokenBuff[kMaxLineTokens]) {
    // Counts every token but stores at most kMaxLineTokens of them.
    int count = 0;
    const char *p = line;
    while (*p != '\0') {
        while (*p == ':') ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && *p != ':') ++p;
        if (count < kMaxLineTokens) {
            tokenBuff[count].start = start;
            tokenBuff[count].len = static_cast<std::size_t>(p - start);
        }
        ++count;
    }
    return count;
}

int getCryptoCheckSum(const token_t *token, line_t *lineBuf) {
    if (token->len != kPageCodeDigits) {
        note("getCryptoCheckSum() error!!! length: %d\n", static_cast<int>(token->len));
        lineBuf->isValidRawCBytes = 0;
        return -1;
    }
    uint8_t bad = 0;
    for (int i = 0; i < 4; ++i) lineBuf->rawCBytes[i] = hexPair(token->start + 2 * i, &bad);
    lineBuf->isValidRawCBytes = 4;
    lineBuf->badCDigits = bad;
    return 0;
}

int getLineBytes(const token_t *token, line_t *lineBuf) {
    if (token->len != kRecordDigits) {
        note("getLineBytes() error!!!\n");
        return -1;
    }
    uint8_t bad = 0;  // the record checksum catches these
    for (int i = 0; i < 21; ++i) lineBuf->rawBytes[i] = hexPair(token->start + 2 * i, &bad);
    lineBuf->rawLength = 21;
    return 21;
}

int getLineTokens(const char *line, line_t *lineBuf) {
    token_t tokens[kMaxLineTokens];
    const int count = lineTokenizer(line, tokens);
    if (count == 0) return -11;
    if (!(tokens[0].len == 1 && tokens[0].start[0] == 'C')) {
        note("not a chex file error!!!\n");
        return -2;
    }
    if (count == 1) return -11;
    if (count == 3) getCryptoCheckSum(&tokens[2], lineBuf);
    return getLineBytes(&tokens[1], lineBuf);
}

uint8_t isChecksumError(const line_t *lineBuf) {
    uint8_t sum = 0;
    for (int i = 0; i < 21; ++i) sum = static_cast<uint8_t>(sum + lineBuf->rawBytes[i]);
    return sum;
}

uint16_t getLineAddress(const line_t *lineBuf) {
    return static_cast<uint16_t>(lineBuf->rawBytes[1] * 256 + lineBuf->rawBytes[2]);
}

int parseLine(const char *line, line_t *lineBuf) {
    if (line == nullptr) return -1;
    if (std::strcmp(line, kExtensionLine) == 0) {
        ext_address = 1;
        std::puts("address extension detected\r");
        return -5;
    }
    const int tokens = getLineTokens(line, lineBuf);
    if (tokens != 21) note("NOTE: getLineTokens() value %d", tokens);
    if (tokens < 0) {
        note("NOTE: hexfile line neglected (length): %s\n", line);
        return tokens;
    }
    if (lineBuf->rawBytes[3] != 0) {
        note("NOTE: hexfile line neglected (type=%02x): %s\n", lineBuf->rawBytes[3], line);
        return -2;
    }
    if (isChecksumError(lineBuf) != 0) {
        note("NOTE: hexfile line neglected (checksum): %s\n", line);
        return -3;
    }
    lineBuf->addressB = getLineAddress(lineBuf) + (ext_address == 1 ? 0x10000u : 0u);
    return 0;
}

void initPageBuffer(pagebuffer_t *pageBuffer) {
    pageBuffer->len = 256;
    std::memset(pageBuffer->buf, 0xFF, pageBuffer->len);
    pageBuffer->already_printed = 0;
    pageBuffer->isValidCryptoCheckSum = 0;
    pageBuffer->isValidCryptoCheckSumFilled = 0;
}

void fillPageBuffer(pagebuffer_t *pageBuffer, const line_t *lineBuf) {
    // A page is at most 256 bytes; the record tail may spill into the spare half.
    const uint32_t len = (pageBuffer->len == 0 || pageBuffer->len > 256) ? 256u : pageBuffer->len;
    const uint32_t page = static_cast<uint16_t>(lineBuf->addressB / len);
    const uint32_t offset = lineBuf->addressB % len;
    pageBuffer->base_address = page * len;

    const int decoded = lineBuf->rawLength > 32 ? 32 : lineBuf->rawLength;
    for (int i = 4; i < decoded - 1; ++i) {
        pageBuffer->buf[offset + static_cast<uint32_t>(i - 4)] = lineBuf->rawBytes[i];
    }

    // The page code comes from the first line reaching the page that carries
    // a well-formed one; until then the page's code is 0.
    if (pageBuffer->isValidCryptoCheckSum == 0) pageBuffer->cryptoCheckSum = 0;
    if (pageBuffer->isValidCryptoCheckSumFilled == 0 && lineBuf->isValidRawCBytes == 4) {
        pageBuffer->cryptoCheckSum = (static_cast<uint32_t>(lineBuf->rawCBytes[0]) << 24) |
                                     (static_cast<uint32_t>(lineBuf->rawCBytes[1]) << 16) |
                                     (static_cast<uint32_t>(lineBuf->rawCBytes[2]) << 8) |
                                     static_cast<uint32_t>(lineBuf->rawCBytes[3]);
        pageBuffer->isValidCryptoCheckSumFilled = 1;
    }
    pageBuffer->isValidCryptoCheckSum = 4;
}
