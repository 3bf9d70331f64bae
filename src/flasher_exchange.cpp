// One exchange with the board: a command out, its answer back, and the
// account of what every command is owed.
//
// The protocol has no sequence numbers: an answer is known to be a command's
// own only by when it came.  The host keeps the account:
//   - the board can only answer a command it has had whole, so a byte that
//     came before the command has crossed the line (the line clock says when)
//     and one byte has come back is no answer to it: it is either a late
//     answer that an earlier command is still owed, or owed to nobody (out of
//     turn);
//   - an answer holds at most `cap` bytes: what follows it is owed to nobody;
//   - an answer that misses its window is waited for up to a bound, and one
//     that comes then is the command's own, late; only then is a command
//     given up (and retried where that is allowed), and it is owed its answer
//     still while the next command crosses the line.
// An exchange that saw bytes out of turn is not known to be good: the board
// may not have taken what the host thinks it took.
#include "flasher_exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interface.h"
#include "platform/interrupt.h"
#include "platform/serial_port.h"
#include "run_record.h"

long long replyWindowUs() { return linkWindowUs(AdapterAllowanceUs()); }

namespace {

// An answer an earlier command may still give: one whose exchange saw bytes
// out of turn may have taken one of them for its answer, and its own is then
// still to come.  Waited for before the next command goes out, until the
// bound after that command.
bool answerOwed = false;
long long owedSinceUs = 0;
// Answers given up after their bound, which may come all the same: a byte
// that comes before the next command has crossed is laid to them.
bool writtenOff = false;
// The last exchange's answer filled all it can hold: bytes that come at once
// after it are its excess.
bool lastAnswerFull = false;

// Late answers in this pass: how many, the latest, and whether the first was told.
int lateCount = 0;
long long latestUs = 0;

void noteLate(const exchange_t &e, long long lateUs) {
    const int ms = static_cast<int>((lateUs + 999) / 1000);
    recordLateAnswer(ms);
    if (lateCount++ == 0) {
        char what[64];
        describeExchange(e, what, sizeof what);
        char text[160];
        std::snprintf(text, sizeof text, "the board answered %s %d ms after its window: waited for it (a slow board)",
                      what, ms);
        recordNote(text);
    }
    latestUs = std::max(latestUs, lateUs);
}

void noteOutOfTurn(const exchange_t &e, int bytes) {
    recordOutOfTurn(bytes);
    char what[64];
    describeExchange(e, what, sizeof what);
    char text[192];
    std::snprintf(text, sizeof text, "%d byte%s from the board out of turn (no command was owed %s) during %s", bytes,
                  bytes == 1 ? "" : "s", bytes == 1 ? "it" : "them", what);
    recordNote(text);
}

// Bytes that came before this command's answer could: an answer given up
// on, come late after all, or out of turn.
void layEarly(answer_t *a, int bytes) {
    if (!writtenOff) a->early += bytes;
}

// What the answers show of the line, while it is not known: an answer
// before its command could have crossed means bytes cross at once; an answer
// of several bytes that came one by one, each a byte's time after the other,
// means a line.  Either stays known for the port.
void learnLine(const answer_t &a, long long crossed, long long firstAt, long long lastAt) {
    if (LineTimed() != 0 || a.count == 0 || a.failed) return;
    if (firstAt < crossed) {
        SetLineTimed(-1);
    } else if (a.count >= 4 && (lastAt - firstAt) * 4 >= ByteTimeUs() * (a.count - 1) * 3) {
        SetLineTimed(1);
    }
}

// Waits for what an earlier command is owed, until the bound after it, and
// drops it.
void settleOwed() {
    if (!answerOwed) return;
    dropAnswer(owedSinceUs + kAnswerBoundUs, kMaxDroppedBytes);
    answerOwed = false;
    lastAnswerFull = false;
}

// Waits until nothing has come for a whole window (the read time-out and
// the adapter's allowance: an answer's bytes may follow each other that far
// apart), at most for the bound, and drops what came; returns how many.
int awaitQuiet() {
    const long long quietUs = replyWindowUs();
    const long long end = serial_now_us() + kAnswerBoundUs;
    int dropped = 0;
    for (;;) {
        serial_sleep_us(static_cast<uint32_t>(quietUs));
        const int n = DropWaitingInput();
        dropped += n;
        if (n == 0 || serial_now_us() >= end) return dropped;
    }
}

}  // namespace

// The block that follows a write command: the page's 256 bytes and its
// check sum, most significant byte first.
void send_pageBuffer(const pagebuffer_t *pageBuff) {
    uint8_t block[260];
    std::memcpy(block, pageBuff->buf, 256);
    block[256] = static_cast<uint8_t>(pageBuff->cryptoCheckSum >> 24);
    block[257] = static_cast<uint8_t>(pageBuff->cryptoCheckSum >> 16);
    block[258] = static_cast<uint8_t>(pageBuff->cryptoCheckSum >> 8);
    block[259] = static_cast<uint8_t>(pageBuff->cryptoCheckSum);
    send_message2(block, 260);
}

void describeExchange(const exchange_t &e, char *text, std::size_t size) {
    if (e.page >= 0) {
        std::snprintf(text, size, "the %s of page %d", e.what, e.page);
    } else {
        std::snprintf(text, size, "the %s", e.what);
    }
}

answer_t exchange(const exchange_t &e, const uint8_t *cmd, int len, const pagebuffer_t *page, uint8_t *reply, int cap) {
    answer_t a{};
    // Whatever is waiting now came before this command goes out.  A command
    // that selects where data goes waits first until the line has been quiet
    // for a while after an answer that filled all it can hold: what follows
    // such an answer at once is owed to nobody, and must not be taken for
    // this command's answer.
    settleOwed();
    layEarly(&a, DropWaitingInput());
    if (lastAnswerFull && e.quietFirst) layEarly(&a, awaitQuiet());
    lastAnswerFull = false;
    const long long sentAt = serial_now_us();
    send_message2(cmd, len);
    if (page != nullptr) send_pageBuffer(page);

    // No byte of the answer can be here before the board has had the whole
    // command and sent one back (half a byte's time, for the board's clock
    // and the stop bit).  The line clock never runs ahead of the line, so on
    // a line nothing the board sent for this command comes before then:
    // what is waiting a little before that moment came before it.  It is
    // looked at twice: a few bytes' time after the command went out, when
    // what the board sent last has come, and just before the answer can.  A
    // host that did not run until past that moment cannot tell: the bytes
    // are taken as the answer, and when an earlier command is owed an answer
    // still, the exchange is not known to be good.
    const long long crossed = LineClearAtUs();
    const long long earliest = crossed + ByteTimeUs() / 2;
    if (LineTimed() > 0) {
        // A pause may end a timer's tick late (twice, for one rounded up to
        // whole ticks): the last look is early enough for that.
        const long long margin = kEarlyMarginUs + kEarlyMarginTicks * serial_timer_tick_us();
        const long long checks[2] = {sentAt + kLookAfterBytes * ByteTimeUs(), earliest - margin};
        for (const long long at : checks) {
            const long long now = serial_now_us();
            if (at <= now || at > checks[1]) continue;
            serial_sleep_us(static_cast<uint32_t>(std::min(at - now, kMaxByteWaitUs)));
            if (serial_now_us() < earliest) {
                layEarly(&a, DropWaitingInput());
            } else if (writtenOff && ChkSerialInput() > 0) {
                a.ambiguous = true;
            }
        }
    }
    writtenOff = false;

    const long long windowEnd = replyDeadlineUs(crossed, AdapterAllowanceUs());
    const long long lateEnd = lateDeadlineUs(crossed, windowEnd, e.lateUs);
    int r = ReadByteUntil(&reply[0], windowEnd);
    if (r == 0 && lateEnd > windowEnd && !interrupt_pending()) {
        r = ReadByteUntil(&reply[0], lateEnd);
        if (r == 1) a.lateUs = std::max(1LL, serial_now_us() - windowEnd);
    }
    if (r < 0) a.failed = true;
    const long long firstAt = serial_now_us();
    long long lastAt = firstAt;
    if (r == 1) {
        a.count = 1;
        // The rest of the answer follows byte after byte, each within the
        // read time-out; of an answer that always has cap bytes, each is
        // waited for until the bound.
        const long long restEnd = std::max(lateEnd, serial_now_us());
        while (a.count < cap) {
            r = ReadByteUntil(&reply[a.count], e.whole ? restEnd : 0);
            if (r < 0) a.failed = true;
            if (r != 1) break;
            ++a.count;
            lastAt = serial_now_us();
        }
    }
    learnLine(a, crossed, firstAt, lastAt);
    if (a.count == cap && !a.failed && !e.drained) {
        // Bytes already there past a full answer are owed to nobody.
        a.excess = DropWaitingInput();
        lastAnswerFull = true;
    }
    // A command given up after its bound may still answer; one that took
    // bytes out of turn for its answer may still send its own.  A probe that
    // the board's mode does not answer is owed nothing; one that it answers
    // after its drain is told by what it says (getState).
    if ((a.count == 0 || a.failed) && !e.drained) writtenOff = true;
    if (a.count > 0 && answerUnsure(a)) {
        answerOwed = true;
        owedSinceUs = crossed;
    }
    // A read that failed may have lost the answer's wait: what the board
    // still sends is waited for, and dropped, before the next command.
    if (a.failed) {
        answerOwed = true;
        owedSinceUs = serial_now_us();
    }
    if (a.lateUs > 0) noteLate(e, a.lateUs);
    if (a.early + a.excess > 0) noteOutOfTurn(e, a.early + a.excess);
    if (a.ambiguous) {
        char what[64];
        describeExchange(e, what, sizeof what);
        char text[256];
        std::snprintf(text, sizeof text,
                      "this program did not run while %s crossed the line, and an earlier command was still owed an "
                      "answer: whose answer came is not known",
                      what);
        recordNote(text);
    }
    return a;
}

void takeOwedAnswers(int answers, int cap) {
    if (answers == 0) return;
    // What an earlier attempt still owes may follow the answer just read:
    // waited for one window, and taken as that attempt's.  The first attempt
    // has then had its bound and a window more: it is owed nothing any longer.
    dropAnswer(serial_now_us() + replyWindowUs(), answers * cap);
    writtenOff = false;
    lastAnswerFull = false;
}

int dropAnswer(long long untilUs, int most) {
    uint8_t scratch = 0;
    int got = 0;
    if (serial_now_us() >= untilUs || ReadByteUntil(&scratch, untilUs) != 1) return 0;
    // The rest follows byte after byte; a line that never falls silent is
    // given up on after the bound.
    const long long end = serial_now_us() + kAnswerBoundUs;
    for (got = 1; got < most && serial_now_us() < end && ReadByteUntil(&scratch, 0) == 1;) ++got;
    return got;
}

int bytesFollow(long long waitUs) {
    serial_sleep_us(static_cast<uint32_t>(waitUs));
    const int n = DropWaitingInput();
    // Whatever a full answer brings after it has come by now.
    lastAnswerFull = false;
    if (n > 0) {
        recordOutOfTurn(n);
        char text[96];
        std::snprintf(text, sizeof text, "%d byte%s from the board out of turn after the answer", n, n == 1 ? "" : "s");
        recordNote(text);
    }
    return n;
}

void reportLateAnswers() {
    if (lateCount > 1) {
        char text[160];
        std::snprintf(text, sizeof text, "the board answered %d commands after their window, the latest by %d ms",
                      lateCount, static_cast<int>((latestUs + 999) / 1000));
        recordNote(text);
    }
    lateCount = 0;
    latestUs = 0;
}
