// One exchange with the board, and the account of what each command is owed
// (see flasher_exchange.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link_timing.h"
#include "page_image.h"

// What an exchange is, for the account and for what is said about it.
struct exchange_t {
    const char *what;  // "write", "address", "serial number", ...
    int page;          // the page it is for; -1 none
    long long lateUs;  // how long past its window the answer may still come, or kUntilTheBound
    bool drained;      // a drain follows that takes what comes after a full answer
    bool quietFirst;   // it selects where data goes: the line is let fall quiet before it
    bool whole;        // the answer is always cap bytes: the rest is waited for up to the bound
};
// What came back for one command.
struct answer_t {
    int count;         // bytes of the command's own answer
    int early;         // bytes before the board could have had it, owed to nobody
    int excess;        // bytes past what the answer can hold
    long long lateUs;  // how long past its window its first byte came; 0 in time
    bool failed;       // a read failed
    bool ambiguous;    // bytes came while the host did not run, and an earlier command was owed an answer
};
// Bytes owed to nobody came in the exchange, or may have: the board may not
// have taken what the host thinks it took.
inline bool answerUnsure(const answer_t &a) { return a.early + a.excess > 0 || a.ambiguous; }

// The page's block as it follows a write command: its 256 bytes and its
// check sum.
void send_pageBuffer(const pagebuffer_t *pageBuff);
// Sends cmd (then the page's block when page is given) and reads its answer,
// of up to cap bytes, into reply.
answer_t exchange(const exchange_t &e, const uint8_t *cmd, int len, const pagebuffer_t *page, uint8_t *reply, int cap);
// A command sent again after `answers` attempts went unanswered: their
// answers, of up to cap bytes each, are waited for one window after the
// retry's own, and dropped.
void takeOwedAnswers(int answers, int cap);
// Reads and drops one answer: its first byte until untilUs (nothing when that
// has passed), the rest while it follows within the read time-out, at most
// `most` bytes; returns how many.
int dropAnswer(long long untilUs, int most);
// "the write of page 1", "the serial number".
void describeExchange(const exchange_t &e, char *text, std::size_t size);
// Says on standard error how many answers came late in the pass, when more
// than the one already told of.
void reportLateAnswers();
// The bytes that follow the answer just read within waitUs: dropped, and
// said to be out of turn.
int bytesFollow(long long waitUs);
// How far apart two bytes of one answer may come: the read time-out and the
// adapter's allowance.
long long replyWindowUs();
