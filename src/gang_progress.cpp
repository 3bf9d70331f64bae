// Following a chexflash run from its output: the image's page counts, the
// board's serial number, the pass, each page number and verdict, and the
// messages that end a run.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gang.h"

namespace {

// The page line: page numbers right-aligned in four columns, each followed
// in the write pass by its verdict ("(OK)", "(Huston ...!)", "(no answer)",
// "something bad:X"); anything else ends the page line until the next line.
enum { kAtSpace, kInNumber, kInVerdict, kInSomethingBad, kDead };
// Its first character opens that verdict state, and sizeof, which counts the terminator (15), is
// the verdict length that closes it: the 14-character prefix plus the one character after it.
const char kSomethingBad[] = "something bad:";

bool has(const char *line, const char *text) { return std::strstr(line, text) != nullptr; }

// Only the first failure's verdict is kept, and only the first kGangListedFailures page numbers
// are stored, while failedCount keeps counting every failure.
void pageFailed(gang_progress_t *p, int page, const char *verdict) {
    if (p->failedCount == 0 && verdict != nullptr) {
        std::snprintf(p->firstVerdict, sizeof p->firstVerdict, "%s", verdict);
    }
    if (p->failedCount < kGangListedFailures) p->failedPages[p->failedCount] = page;
    ++p->failedCount;
}

// Every page number counts as done, whether or not a verdict follows it.
void pageNumberDone(gang_progress_t *p) {
    p->lastPage = p->number;
    ++p->pagesDone;
}

// Any verdict other than exactly "(OK)" is a failure of the page number just read; the state
// returns to waiting for the next number.
void verdictDone(gang_progress_t *p) {
    p->verdict[p->verdictLen] = '\0';
    if (std::strcmp(p->verdict, "(OK)") != 0) pageFailed(p, p->lastPage, p->verdict);
    p->verdictLen = 0;
    p->pageState = kAtSpace;
}

void pageChar(gang_progress_t *p, char c) {
    const bool digit = c >= '0' && c <= '9';
    switch (p->pageState) {
        case kAtSpace:
            if (digit) {
                p->number = c - '0';
                p->pageState = kInNumber;
            } else if (c != ' ') {
                p->pageState = kDead;
            }
            return;
        case kInNumber:
            if (digit) {
                // Digits beyond the cap are dropped rather than overflowing: "1234567" gives
                // 12345, then 123456, and the 7 is ignored.
                if (p->number < 100000) p->number = p->number * 10 + (c - '0');
                return;
            }
            pageNumberDone(p);
            if (c == ' ') {
                p->pageState = kAtSpace;
            } else if (c == '(' || c == kSomethingBad[0]) {
                p->pageState = c == '(' ? kInVerdict : kInSomethingBad;
                p->verdict[0] = c;
                p->verdictLen = 1;
            } else {
                p->pageState = kDead;
            }
            return;
        case kInVerdict:
        case kInSomethingBad:
            // Characters past the buffer are dropped, but a ')' still closes the verdict.
            if (p->verdictLen < static_cast<int>(sizeof p->verdict) - 1) p->verdict[p->verdictLen++] = c;
            if (p->pageState == kInVerdict ? c == ')' : p->verdictLen == static_cast<int>(sizeof kSomethingBad)) {
                verdictDone(p);
            }
            return;
        default:
            return;
    }
}

// Copies the non-space characters in pairs, unchecked as hex digits: " 1A 2B\r" gives "1A2B"; a
// lone character before the end or a '\r' ends the copy.
void serialHex(gang_progress_t *p, const char *hex) {
    int len = 0;
    // len + 2 keeps room for a whole pair and the terminator.
    for (const char *s = hex; *s != '\0' && len + 2 < static_cast<int>(sizeof p->serialHex);) {
        if (*s == ' ') {
            ++s;
            continue;
        }
        if (s[1] == '\0' || s[1] == '\r') break;
        p->serialHex[len++] = s[0];
        p->serialHex[len++] = s[1];
        s += 2;
    }
    p->serialHex[len] = '\0';
}

// One leading tab and one space are dropped, then at most 12 characters are kept; a character
// outside printable ASCII among them leaves the text empty, so gangSerial falls back to the hex
// form.
void serialText(gang_progress_t *p, const char *line) {
    if (line[0] == '\t') ++line;
    if (line[0] == ' ') ++line;
    int len = 0;
    for (; line[len] != '\0' && len < 12; ++len) {
        if (line[len] < 0x20 || line[len] > 0x7E) {
            len = 0;
            break;
        }
    }
    std::memcpy(p->serialText, line, static_cast<size_t>(len));
    p->serialText[len] = '\0';
}

void endLine(gang_progress_t *p) {
    char *line = p->line;
    line[p->lineLen] = '\0';
    if (p->lineLen > 0 && line[p->lineLen - 1] == '\r') line[p->lineLen - 1] = '\0';
    // A page number that ends its line with no character after it is counted here.
    if (p->pageState == kInNumber) pageNumberDone(p);

    // The line after "Serial number:" is its text form; otherwise a page listing opened by the
    // previous line takes as its count the numbers seen on this one.
    if (p->serialTextNext) {
        p->serialTextNext = false;
        serialText(p, line);
    } else if (p->listing != 0) {
        (p->listing == 1 ? p->firmwarePages : p->bootloaderPages) = p->listed;
        p->listing = 0;
    }
    // listed and lastWasDigit start over on each line, so only the line after a listing heading is
    // counted.
    p->listed = 0;
    p->lastWasDigit = false;
    if (has(line, "Firmware pages in chex:")) p->listing = 1;
    if (has(line, "Bootloader section pages in chex:")) p->listing = 2;
    if (const char *s = std::strstr(line, "Serial number:")) {
        serialHex(p, s + std::strlen("Serial number:"));
        p->serialTextNext = true;
    }
    if (has(line, "Write Flash:")) p->pass = kGangPassWrite;
    if (has(line, "Verify Flash:")) p->pass = kGangPassVerify;
    if (has(line, "Can't open file:")) p->fileUnreadable = true;
    if (has(line, "nothing will be written")) p->imageRefused = true;
    if (has(line, "Unable to open COM port")) p->portUnopened = true;
    if (has(line, "is in use by another program")) p->portInUse = true;
    if (has(line, "Unable to set ")) p->speedRefused = true;
    if (has(line, "UNKNOWN!! Exit!")) p->boardUnknown = true;
    if (has(line, "Enter bootloader: FAIL!")) p->bootloaderFailed = true;
    if (has(line, "OUT OF SYNC")) p->outOfSync = true;
    if (has(line, "Erase of page 503 not confirmed")) p->eraseUnconfirmed = true;
    if (has(line, "chksum error")) pageFailed(p, p->lastPage, "checksum");
    // 27 is the length of "Number of failed checksum: ".
    if (const char *s = std::strstr(line, "Number of failed checksum: ")) p->checksumErrors = std::atoi(s + 27);
    if (const char *s = std::strstr(line, "chexflash: interrupted")) {
        p->interrupted = true;
        // 9 is the length of " at page ".
        if (const char *at = std::strstr(s, " at page ")) p->interruptedPage = std::atoi(at + 9);
        // "chexflash: interrupted (SIGINT) WHERE: what it leaves"
        if (const char *where = std::strstr(s, ") ")) {
            where += 2;
            // The place is the text between ") " and the next ':', or the end of the line.
            const char *end = std::strchr(where, ':');
            const int len = static_cast<int>(end != nullptr ? end - where : std::strlen(where));
            std::snprintf(p->interruptedWhere, sizeof p->interruptedWhere, "%.*s", len, where);
        }
    }

    // Page numbers follow "Page Idx:" up to the verify count.
    if (has(line, "Page Idx:")) p->inPass = true;
    if (has(line, "Number of failed checksum")) p->inPass = false;
    p->lineLen = 0;
    // Outside a pass every character leaves the page state dead, so pageChar does nothing; inside,
    // each line starts waiting for a number.
    p->pageState = p->inPass ? kAtSpace : kDead;
}

}  // namespace

// Every field starts zeroed, and the page state stays dead until a "Page Idx:" line.
void gangProgressInit(gang_progress_t *p) {
    *p = gang_progress_t{};
    p->pageState = kDead;
}

// Output may arrive in chunks split anywhere; all state lives in p, so a line cut between two
// calls is read as one.
void gangProgressFeed(gang_progress_t *p, const char *data, int n) {
    for (int i = 0; i < n; ++i) {
        const char c = data[i];
        if (c == '\n') {
            endLine(p);
            continue;
        }
        // A line longer than the buffer keeps its start: the messages looked
        // for begin their lines or follow the page numbers, and page lines
        // are followed character by character.
        if (p->inPass) {
            const int before = p->pageState;
            pageChar(p, c);
            // What follows the page numbers on their line ("OUT OF SYNC ...",
            // "chksum error") is read as a line of its own, however long the
            // page numbers before it were.
            if (before != kDead && p->pageState == kDead) p->lineLen = 0;
        }
        // A NUL byte becomes a space so that strstr still searches past it.
        if (p->lineLen < static_cast<int>(sizeof p->line) - 1) p->line[p->lineLen++] = c == '\0' ? ' ' : c;
        // The page list of the image is one line, of up to 512 numbers.
        const bool digit = c >= '0' && c <= '9';
        // Counts runs of digits, not digits: "3 4 17" counts 3.
        if (p->listing != 0 && digit && !p->lastWasDigit) ++p->listed;
        p->lastWasDigit = digit;
    }
}

int gangPagesToDo(const gang_progress_t *p) {
    if (p->firmwarePages < 0) return -1;
    // The verify pass covers firmware and bootloader pages, the write pass only the firmware; a
    // negative firmware count gives -1.
    if (p->pass == kGangPassVerify) return p->firmwarePages + (p->bootloaderPages > 0 ? p->bootloaderPages : 0);
    return p->firmwarePages;
}

const char *gangSerial(const gang_progress_t *p) { return p->serialText[0] != '\0' ? p->serialText : p->serialHex; }

// The first cause found in this order wins: an interrupt outranks port errors, which outrank page
// failures and the checksum count.
void gangFailureReason(const gang_progress_t *p, const child_process_t *c, char *out, int size) {
    const size_t n = static_cast<size_t>(size);
    out[0] = '\0';
    if (p->interrupted) {
        if (p->interruptedPage >= 0) {
            // The page the run stopped at may be printed already, its answer
            // never awaited: it is not done.
            const int done = p->lastPage == p->interruptedPage ? p->pagesDone - 1 : p->pagesDone;
            std::snprintf(out, n, "interrupted in the %s pass at page %d, %d of %d pages done",
                          p->pass == kGangPassVerify ? "verify" : "write", p->interruptedPage, done, gangPagesToDo(p));
        } else {
            std::snprintf(out, n, "interrupted %s", p->interruptedWhere);
        }
    } else if (p->fileUnreadable) {
        std::snprintf(out, n, "the image file does not open");
    } else if (p->imageRefused) {
        std::snprintf(out, n, "image refused: damaged lines or page codes");
    } else if (p->portInUse) {
        std::snprintf(out, n, "port in use by another program");
    } else if (p->portUnopened) {
        std::snprintf(out, n, "port does not open");
    } else if (p->speedRefused) {
        std::snprintf(out, n, "speed refused by the port");
    } else if (p->boardUnknown) {
        std::snprintf(out, n, "no board recognised");
    } else if (p->bootloaderFailed) {
        std::snprintf(out, n, "bootloader not entered");
    } else if (p->outOfSync) {
        std::snprintf(out, n, "board stopped answering at page %d", p->lastPage);
    } else if (p->failedCount == 1) {
        if (p->pass == kGangPassVerify) {
            std::snprintf(out, n, "page %d checksum differs", p->failedPages[0]);
        } else {
            std::snprintf(out, n, "page %d not written %s", p->failedPages[0], p->firstVerdict);
        }
    } else if (p->failedCount > 1) {
        int len = std::snprintf(out, n, "%d pages %s:", p->failedCount,
                                p->pass == kGangPassVerify ? "differ from the image" : "not written");
        const int listed = p->failedCount < kGangListedFailures ? p->failedCount : kGangListedFailures;
        // snprintf returns the length it would have written, so a len at or past size means the
        // text is already cut short and listing stops.
        for (int i = 0; i < listed && len > 0 && len < size; ++i) {
            len += std::snprintf(out + len, n - static_cast<size_t>(len), " %d", p->failedPages[i]);
        }
        // The trailing " ..." marks failed pages beyond those listed.
        if (p->failedCount > listed && len > 0 && len < size) std::snprintf(out + len, n - len, " ...");
    } else if (p->eraseUnconfirmed) {
        std::snprintf(out, n, "erase of page 503 not confirmed");
    } else if (p->checksumErrors > 0) {
        std::snprintf(out, n, "%d checksum errors", p->checksumErrors);
    }
    // Whatever the output says, a run is good only when chexflash says so.
    if (c->signal != 0) {
        // A cause read from the output is kept over the signal or exit status, which fill in only
        // when nothing else was found.
        if (out[0] == '\0') std::snprintf(out, n, "chexflash killed by signal %d", c->signal);
    } else if (c->exitStatus != 0 && out[0] == '\0') {
        std::snprintf(out, n, "chexflash ended with status %d", c->exitStatus);
    } else if (c->exitStatus == 0 && out[0] == '\0' && p->pass == kGangPassNone) {
        std::snprintf(out, n, "no pass was run");
    }
}
