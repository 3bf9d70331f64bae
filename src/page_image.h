// The flash page image, as both programs load it from a chex stream: the
// pages, the line buffer of the load and what it found wrong.
#pragma once

#include "board_layout.h"
#include "helper.h"
#include "intel_hex.h"

constexpr int kLineBufSize = 128;

extern pagebuffer_t allPageBuffer[kPageCount];
extern char linebuf[kLineBufSize];

// What loading a chex stream found wrong.  A line rejected for any cause
// counts once, under its cause; page codes count on accepted lines only.
struct chex_faults_t {
    int checksumErrors;  // records whose bytes do not sum to 0
    int badLengths;      // lines of the wrong length, or without a record
    int notChex;         // lines whose first token is not "C"
    int otherTypes;      // records of another type than data
    int badPageCodes;    // page codes with a character that is no hex digit
    int shortPageCodes;  // page codes that are not 8 characters long
};
// Notes about rejected lines shown on standard error; the rest are counted.
constexpr int kMaxLineNotes = 1000;

// Lines rejected, whatever the cause.
int rejectedLines(const chex_faults_t &faults);
// No line rejected and no page code damaged.
bool imageWhole(const chex_faults_t &faults);
uint16_t getPageIdx(uint32_t addressB);
// Present pages among the first `pages` pages of the image.
int presentPages(int pages);
