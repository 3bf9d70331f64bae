// Following a chexflash run through its event stream: one JSON object per
// line, read without building a document, into the few facts the gang shows
// and judges by.  Unknown events and fields are passed over.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gang.h"

namespace {

// A piece of the line: one JSON value.
struct span_t {
    // A value's bytes from p up to end, end excluded; a null p means the value was not found.
    const char *p = nullptr;
    const char *end = nullptr;
    bool found() const { return p != nullptr; }
};

// Skips the four JSON whitespace characters.
const char *skipBlanks(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    return p;
}

// The end of the string that begins at p (at its opening quote), or null.
const char *skipString(const char *p, const char *end) {
    for (++p; p < end; ++p) {
        // A backslash skips the character after it, so an escaped quote does not end the string.
        if (*p == '\\') {
            ++p;
        } else if (*p == '"') {
            return p + 1;
        }
    }
    return nullptr;
}

// The end of the value that begins at p, or null when it is not one.
const char *skipValue(const char *p, const char *end) {
    if (p >= end) return nullptr;
    if (*p == '"') return skipString(p, end);
    // Both bracket kinds are counted on one depth, and strings are skipped whole so brackets
    // inside them do not count.
    if (*p == '{' || *p == '[') {
        int depth = 0;
        for (; p < end; ++p) {
            if (*p == '"') {
                p = skipString(p, end);
                if (p == nullptr) return nullptr;
                // One step back, because the loop's increment would otherwise pass over the
                // character after the string.
                --p;
            } else if (*p == '{' || *p == '[') {
                ++depth;
            } else if ((*p == '}' || *p == ']') && --depth == 0) {
                return p + 1;
            }
        }
        return nullptr;
    }
    // Numbers, true, false and null run up to the next delimiter or blank; their contents are not
    // checked here.
    const char *start = p;
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    return p > start ? p : nullptr;
}

// The value of key among the members of the object in obj.
span_t member(span_t obj, const char *key) {
    // Scans only the object's own members in order and skips each value whole, so keys of nested
    // objects never match; with duplicate keys the first wins. Key bytes are compared raw, with
    // escapes undecoded, and any malformed piece gives not found.
    const size_t keyLen = std::strlen(key);
    const char *p = skipBlanks(obj.p, obj.end);
    if (p >= obj.end || *p != '{') return {};
    for (p = skipBlanks(p + 1, obj.end); p < obj.end && *p == '"';) {
        const char *nameEnd = skipString(p, obj.end);
        if (nameEnd == nullptr) return {};
        // nameEnd - p - 2 is the name's length without its quotes.
        const bool match = static_cast<size_t>(nameEnd - p - 2) == keyLen && std::memcmp(p + 1, key, keyLen) == 0;
        p = skipBlanks(nameEnd, obj.end);
        if (p >= obj.end || *p != ':') return {};
        p = skipBlanks(p + 1, obj.end);
        const char *valueEnd = skipValue(p, obj.end);
        if (valueEnd == nullptr) return {};
        if (match) return {p, valueEnd};
        p = skipBlanks(valueEnd, obj.end);
        // A missing comma between members is passed over.
        if (p < obj.end && *p == ',') p = skipBlanks(p + 1, obj.end);
    }
    return {};
}

// Encodes a code point as 1 to 4 bytes of UTF-8. A sequence that would not fit with the terminator
// is dropped whole, so out never holds part of one.
void putUtf8(unsigned code, char *out, int size, int *len) {
    char bytes[4];
    int n = 0;
    if (code < 0x80) {
        bytes[n++] = static_cast<char>(code);
    } else if (code < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    if (*len + n >= size) return;
    std::memcpy(out + *len, bytes, static_cast<size_t>(n));
    *len += n;
}

// Reads exactly four characters; one that is not a hex digit counts as 0. Callers check there are
// four before it.
unsigned hex4(const char *p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        v = v * 16 + static_cast<unsigned>(c >= '0' && c <= '9'   ? c - '0'
                                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                  : 0);
    }
    return v;
}

// The text of a string value into out (cut to fit); false when v is no
// string (null among them), out then empty.
bool text(span_t v, char *out, int size) {
    // Plain bytes are copied while room is left; decoding stops before the closing quote, at v.end
    // - 1.
    out[0] = '\0';
    if (!v.found() || *v.p != '"') return false;
    int len = 0;
    for (const char *p = v.p + 1; p < v.end - 1; ++p) {
        if (*p != '\\') {
            if (len + 1 < size) out[len++] = *p;
            continue;
        }
        // A backslash just before the closing quote ends the text.
        if (++p >= v.end - 1) break;
        switch (*p) {
            case 'n':
                putUtf8('\n', out, size, &len);
                break;
            case 't':
                putUtf8('\t', out, size, &len);
                break;
            case 'r':
                putUtf8('\r', out, size, &len);
                break;
            case 'b':
                putUtf8('\b', out, size, &len);
                break;
            case 'f':
                putUtf8('\f', out, size, &len);
                break;
            case 'u': {
                // A 'u' escape needs its four hex digits before the closing quote; without them it
                // is dropped.
                if (v.end - 1 - p < 5) break;
                unsigned code = hex4(p + 1);
                p += 4;
                if (code >= 0xD800 && code < 0xDC00 && v.end - 1 - p >= 7 && p[1] == '\\' && p[2] == 'u') {
                    const unsigned low = hex4(p + 3);
                    if (low >= 0xDC00 && low < 0xE000) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        p += 6;
                    }
                }
                putUtf8(code, out, size, &len);
                break;
            }
            default:
                // Quote, backslash, slash and any other escaped character stand for themselves.
                putUtf8(static_cast<unsigned char>(*p), out, size, &len);
                break;
        }
    }
    out[len] = '\0';
    return true;
}

bool number(span_t v, int *out) {
    if (!v.found() || !(*v.p == '-' || (*v.p >= '0' && *v.p <= '9'))) return false;
    *out = std::atoi(v.p);
    return true;
}

bool boolean(span_t v, bool *out) {
    if (!v.found()) return false;
    // Only the exact literals count; null or anything else leaves out untouched.
    if (v.end - v.p == 4 && std::memcmp(v.p, "true", 4) == 0) {
        *out = true;
        return true;
    }
    if (v.end - v.p == 5 && std::memcmp(v.p, "false", 5) == 0) {
        *out = false;
        return true;
    }
    return false;
}

// The count of values in an array; -1 when v is no array.
int arrayLength(span_t v) {
    // Counts only the array's own elements; a malformed element stops the count at those before
    // it, and "[]" gives 0.
    if (!v.found() || *v.p != '[') return -1;
    const char *p = skipBlanks(v.p + 1, v.end);
    int n = 0;
    while (p < v.end && *p != ']') {
        const char *e = skipValue(p, v.end);
        if (e == nullptr) return n;
        ++n;
        p = skipBlanks(e, v.end);
        if (p < v.end && *p == ',') p = skipBlanks(p + 1, v.end);
    }
    return n;
}

bool is(span_t v, const char *word) {
    char t[24];
    // The text is cut to 23 bytes before comparing.
    return text(v, t, sizeof t) && std::strcmp(t, word) == 0;
}

int passOf(span_t v) {
    if (is(v, "write")) return kGangPassWrite;
    if (is(v, "verify")) return kGangPassVerify;
    return kGangPassNone;
}

void pageEvent(gang_events_t *e, span_t obj) {
    // page stays -1 when the event gives none; total stays -1 unless given, so an existing total
    // is kept.
    int page = -1, done = 0, total = -1;
    bool ok = false;
    number(member(obj, "page"), &page);
    const int pass = passOf(member(obj, "pass"));
    // A pass change here zeroes the counts but keeps firstFailure, which the next failed page then
    // replaces, since failedCount is 0.
    if (pass != kGangPassNone && pass != e->pass) {
        // A page of a pass whose start was not seen.
        e->pass = pass;
        e->done = e->good = e->failedCount = 0;
    }
    // A page whose ok is missing or not a boolean counts as failed.
    if (!boolean(member(obj, "ok"), &ok)) ok = false;
    // Without a done count in the event, each page event counts one more.
    if (number(member(obj, "done"), &done)) {
        e->done = done;
    } else {
        ++e->done;
    }
    if (number(member(obj, "total"), &total)) e->total = total;
    if (ok) {
        ++e->good;
        return;
    }
    if (e->failedCount == 0) text(member(obj, "verdict"), e->firstFailure, sizeof e->firstFailure);
    // Only the first kGangListedFailures page numbers are kept; failedCount counts on past them.
    if (e->failedCount < kGangListedFailures) e->failedPages[e->failedCount] = page;
    ++e->failedCount;
}

void endEvent(gang_events_t *e, span_t obj) {
    // Fields missing from the event keep their earlier values. Page counts are -1 when the record
    // lacks that array.
    e->ended = true;
    number(member(obj, "exit_status"), &e->exitStatus);
    boolean(member(obj, "ok"), &e->ok);
    text(member(obj, "reason"), e->reason, sizeof e->reason);
    const span_t record = member(obj, "record");
    if (!record.found() || *record.p != '{') return;
    e->hasRecord = true;
    e->pagesWritten = arrayLength(member(record, "pages_written"));
    e->pagesVerified = arrayLength(member(record, "pages_verified"));
    text(member(record, "image_sha256"), e->recordSha256, sizeof e->recordSha256);
    boolean(member(record, "interrupted"), &e->interrupted);
}

}  // namespace

// Every field goes back to its value-initialised default.
void gangEventsInit(gang_events_t *e) { *e = gang_events_t{}; }

void gangEventLine(gang_events_t *e, const char *line, int len) {
    const span_t obj{line, line + len};
    int version = 0;
    char event[16];
    // A line needs "v" equal to 1 and a string "event", cut to 15 bytes, or it is counted as
    // unread. Known versions with unknown event names fall through the chain below unnoticed.
    if (!number(member(obj, "v"), &version) || version != 1 || !text(member(obj, "event"), event, sizeof event)) {
        ++e->unreadLines;
        return;
    }
    if (std::strcmp(event, "start") == 0) {
        e->started = true;
    } else if (std::strcmp(event, "image") == 0) {
        e->imageSeen = true;
        text(member(obj, "sha256"), e->imageSha256, sizeof e->imageSha256);
        number(member(obj, "firmware_pages"), &e->firmwarePages);
        boolean(member(obj, "whole"), &e->imageWhole);
    } else if (std::strcmp(event, "port") == 0) {
        bool opened = false;
        // portOpened changes only when the event carries a boolean, to 1 or 0.
        if (boolean(member(obj, "opened"), &opened)) e->portOpened = opened ? 1 : 0;
    } else if (std::strcmp(event, "board") == 0) {
        text(member(obj, "state"), e->state, sizeof e->state);
        text(member(obj, "serial_hex"), e->serialHex, sizeof e->serialHex);
        text(member(obj, "serial"), e->serialText, sizeof e->serialText);
    } else if (std::strcmp(event, "bootloader") == 0) {
        bool entered = false;
        if (boolean(member(obj, "entered"), &entered)) e->bootloader = entered ? 1 : 0;
    } else if (std::strcmp(event, "pass") == 0) {
        e->pass = passOf(member(obj, "pass"));
        // A pass event starts the counts afresh; total stays -1 when the event gives none.
        e->total = -1;
        number(member(obj, "total"), &e->total);
        e->done = e->good = e->failedCount = 0;
        e->firstFailure[0] = '\0';
    } else if (std::strcmp(event, "erase") == 0) {
        bool confirmed = false;
        if (boolean(member(obj, "confirmed"), &confirmed)) e->erase = confirmed ? 1 : 0;
    } else if (std::strcmp(event, "page") == 0) {
        pageEvent(e, obj);
    } else if (std::strcmp(event, "note") == 0) {
        text(member(obj, "text"), e->note, sizeof e->note);
    } else if (std::strcmp(event, "end") == 0) {
        endEvent(e, obj);
    }
}

// ---- the file ---------------------------------------------------------------------------

namespace {

// One buffer for every port: a line is read whole or not at all, so nothing
// of a port's stream has to be kept between two polls but its offset.  An end
// event carries the whole run record, of a few kilobytes.
char readBuffer[256 * 1024];

}  // namespace

bool gangEventFileOpen(gang_event_file_t *f, const char *path) {
    *f = gang_event_file_t{};
    // The whole struct is reset first, so reading starts at offset 0.
    f->file = child_private_fopen(path, "rb");
    return f->file != nullptr;
}

void gangEventFilePoll(gang_event_file_t *f, gang_events_t *e) {
    if (f->file == nullptr) return;
    for (;;) {
        // Clearing the end-of-file flag lets a later poll read what the run appended since the
        // last one.
        std::clearerr(f->file);
        if (!child_file_seek(f->file, f->offset)) return;
        const size_t got = std::fread(readBuffer, 1, sizeof readBuffer, f->file);
        if (got == 0) return;
        size_t used = 0;
        // Only lines ended by '\n' are taken; a partial last line stays after offset and is read
        // whole on a later poll.
        for (size_t i = 0; i < got; ++i) {
            if (readBuffer[i] != '\n') continue;
            int len = static_cast<int>(i - used);
            // A '\r' before the newline is dropped; empty lines are skipped.
            if (len > 0 && readBuffer[used + static_cast<size_t>(len) - 1] == '\r') --len;
            if (len > 0) gangEventLine(e, readBuffer + used, len);
            used = i + 1;
        }
        // A full buffer holding no newline is skipped whole and counted once as unread.
        if (used == 0 && got == sizeof readBuffer) {
            // A line longer than the buffer is no event of this stream: passed over.
            ++e->unreadLines;
            used = got;
        }
        f->offset += static_cast<long long>(used);
        // A short read means the file is read up to its end; a full buffer means more may follow.
        if (got < sizeof readBuffer) return;
    }
}

void gangEventFileClose(gang_event_file_t *f) {
    // Closing twice does nothing the second time, since file is null afterwards.
    if (f->file != nullptr) std::fclose(f->file);
    f->file = nullptr;
}

// ---- the verdict of a run ---------------------------------------------------------------

void gangRunVerdict(const gang_events_t *e, const gang_run_t *run, const gang_image_t *img, char *out, int size) {
    const size_t n = static_cast<size_t>(size);
    // An empty out means the run counts as a success; each check below returns with the first
    // reason it finds.
    out[0] = '\0';
    // Without an end event, the signal is named if there was one, else the exit status.
    if (!e->ended) {
        if (run->signal != 0) {
            std::snprintf(out, n, "chexflash ended by signal %d before its report", run->signal);
        } else {
            std::snprintf(out, n, "chexflash ended with status %d before its report", run->exitStatus);
        }
        return;
    }
    // Any of the run's own failure, its reported status or the process status fails it; the run's
    // reason is preferred.
    if (!e->ok || e->exitStatus != 0 || run->exitStatus != 0) {
        if (e->reason[0] != '\0') {
            std::snprintf(out, n, "%s", e->reason);
        } else {
            std::snprintf(out, n, "chexflash ended with status %d",
                          run->exitStatus != 0 ? run->exitStatus : e->exitStatus);
        }
        return;
    }
    // The run says it succeeded: it counts only when it did all of the work,
    // with the session's image.
    const char *sha = e->recordSha256[0] != '\0' ? e->recordSha256 : e->imageSha256;
    // The record's hash is preferred to the image event's; an empty hash never matches a session
    // image's hash and shows as "unknown".
    if (std::strcmp(sha, img->sha256) != 0) {
        std::snprintf(out, n, "the run loaded another image than the session's (SHA-256 %.16s...)",
                      sha[0] != '\0' ? sha : "unknown");
        return;
    }
    // A write run is judged on firmware pages alone; a verify run must cover the bootloader's
    // pages too. Without a record the count of good pages stands in, and a -1 from a missing array
    // is shown as 0.
    if (run->pass == kGangPassWrite) {
        const int written = e->hasRecord ? e->pagesWritten : e->good;
        if (written != img->firmwarePages) {
            std::snprintf(out, n, "only %d of the image's %d pages written", written < 0 ? 0 : written,
                          img->firmwarePages);
        }
    } else {
        const int expected = img->firmwarePages + img->bootloaderPages;
        const int verified = e->hasRecord ? e->pagesVerified : e->good;
        if (verified != expected) {
            std::snprintf(out, n, "only %d of the image's %d pages verified", verified < 0 ? 0 : verified, expected);
        }
    }
}

double gangRunBound(int pages, int speed) {
    // A page is some 270 bytes of ten bits each on the line, plus the board's
    // time to program it and an adapter's latency; four times that, and half
    // a minute for finding the board and its bootloader.
    if (speed <= 0) speed = 19200;
    // Seconds. Example: 100 pages at 19200 baud give 30 + 400 × (0.146 + 0.05) ≈ 108 s. A speed of
    // 0 or less is taken as 19200.
    return 30 + 4.0 * pages * (2800.0 / speed + 0.05);
}

// The text serial is preferred, then the hex one; both may be empty, giving an empty name.
const char *gangBoardName(const gang_port_t *p) { return p->serialText[0] != '\0' ? p->serialText : p->serialHex; }
