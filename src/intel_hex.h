// chex line parser and the page record it fills.
//
// A chex line is "C:" followed by one 16-byte Intel HEX data record
// (42 hex digits) and, optionally, ":" and an 8-digit page code.
#pragma once

#include <cstddef>

#include "helper.h"

// One decoded chex line.  The parser writes only the fields a line supplies;
// everything else keeps what earlier lines left.
struct line_t {
    uint32_t addressB;         // byte address of the first data byte
    uint8_t rawBytes[32];      // decoded record bytes (21 used)
    uint8_t rawLength;         // number of record bytes decoded
    uint8_t rawCBytes[4];      // page-code bytes, most significant first
    uint8_t isValidRawCBytes;  // 4 after a well-formed page code, 0 after a malformed one
    uint8_t badCDigits;        // characters that are no hex digit in the last 8-character page code
};

// One flash page of the image.
struct pagebuffer_t {
    uint32_t base_address;  // byte address of the page's first byte
    uint8_t buf[512];       // 0..255 the page; 256..511 spare room for record tails
    uint16_t len;           // page length: 256 once initialised
    uint16_t checksum;      // unused by the run
    uint8_t already_printed;
    uint32_t cryptoCheckSum;              // the page code
    uint8_t isValidCryptoCheckSum;        // presence mark: 4 once a line reached the page
    uint8_t isValidCryptoCheckSumFilled;  // 1 once the page code has been taken
};

// A token of a chex line: a run of characters other than ':'.  It points into
// the line, which the tokenizer leaves untouched.
struct token_t {
    const char *start;
    std::size_t len;
};

constexpr int kMaxLineTokens = 8;

// Address-extension flag: set by "C:020000021000EC", never cleared.
extern uint8_t ext_address;

// The parser's messages on standard error: on until switched off (the
// loader does so once it has shown enough notes about rejected lines).
void setParserNotes(bool on);

void chomp(char *str);
int parseLine(const char *line, line_t *lineBuf);
int getLineTokens(const char *line, line_t *lineBuf);
int lineTokenizer(const char *line, token_t tokenBuff[kMaxLineTokens]);
int getCryptoCheckSum(const token_t *token, line_t *lineBuf);
int getLineBytes(const token_t *token, line_t *lineBuf);
uint8_t isChecksumError(const line_t *lineBuf);
uint16_t getLineAddress(const line_t *lineBuf);
uint8_t hexchr_val(char hexchr);

void initPageBuffer(pagebuffer_t *pageBuffer);
void fillPageBuffer(pagebuffer_t *pageBuffer, const line_t *lineBuf);
