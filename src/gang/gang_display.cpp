// What chexflash-gang shows: on a terminal a screen redrawn in place that
// fits the terminal (a table, one row per port, or with more boards than
// rows a grid of tiles and the failures below it); elsewhere one line per
// port as it finishes; then a summary.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gang.h"
#include "page_verdict.h"

namespace {

// Every screen line is a fixed buffer of this size; put() never writes past kLineSize - 1
// characters, so each line stays terminated.
constexpr int kLineSize = 1024;
// The widths of the table's fixed columns; with the five two-space gaps they make `fixed` in
// gangLayout, 12 + 6 + 7 + 6 + 10 = 41.
constexpr int kSerialWidth = 12, kPassWidth = 6, kPagesWidth = 7, kTimeWidth = 6;
constexpr int kResultRoom = 24;  // the table keeps this much for RESULT before it draws a bar
// How many lines the last gangDrawScreen printed, so that the next draw can move the cursor up
// that far and write over them; zero before the first draw.
int drawnLines = 0;

// put() treats each of these as a control that starts with '\x1b' and ends at its first letter,
// taking no room on the line.
const char *const kGreen = "\x1b[32m", *const kRed = "\x1b[1;31m", *const kDim = "\x1b[2m", *const kReset = "\x1b[0m";

// kGangPassNone and any other value give an empty name, so the PASS column stays blank until a
// pass is known.
const char *passName(int pass) {
    switch (pass) {
        case kGangPassWrite:
            return "write";
        case kGangPassVerify:
            return "verify";
        default:
            return "";
    }
}

// A failed page in the run's own words: "page 7: no answer from the board".
void pageFailureText(int page, const char *key, char *out, int size) {
    // Entries with no failure text are passed over. The failure text follows the page number
    // directly, so it carries its own separator. A key not in the table is printed raw after "page
    // N ".
    for (const page_verdict_info_t &v : kPageVerdictTable) {
        if (v.failure != nullptr && std::strcmp(key, v.key) == 0) {
            std::snprintf(out, static_cast<size_t>(size), "page %d%s", page, v.failure);
            return;
        }
    }
    std::snprintf(out, static_cast<size_t>(size), "page %d %s", page, key);
}

// Why the port failed, or is failing: its reason once it has ended, and the
// first bad page as soon as the run reports it.
void failureText(const gang_port_t *p, char *out, int size) {
    // out is emptied first, so a port that is neither ended in failure nor has a failed page gives
    // an empty text.
    out[0] = '\0';
    if (p->state == kGangFailed) {
        std::snprintf(out, static_cast<size_t>(size), "%s", p->reason);
    } else if (p->state == kGangRunning && p->events.failedCount > 0) {
        pageFailureText(p->events.failedPages[0], p->events.firstFailure, out, size);
    }
}

bool failing(const gang_port_t *p) {
    // A running port counts as failing from its first failed page, before its run ends; the bar,
    // rows, tiles and failure list all decide by this.
    return p->state == kGangFailed || (p->state == kGangRunning && p->events.failedCount > 0);
}

double elapsed(const gang_port_t *p, double now) {
    // An ended port's time stops at ended; a waiting or running port counts up to now.
    return (p->state == kGangOk || p->state == kGangFailed ? p->ended : now) - p->started;
}

// Appends text cut to room characters (not counting colour controls).
void put(char *line, int *len, const char *text, int room = kLineSize) {
    // Room counts visible characters only; the buffer limit holds whatever room is. With room 0 or
    // less nothing at all is appended, controls included, only the terminator. Example: room 3
    // with kRed then "FAILED" copies the whole control and "FAI".
    for (const char *s = text; *s != '\0' && room > 0 && *len < kLineSize - 1; ++s) {
        line[(*len)++] = *s;
        if (*s == '\x1b') {
            // A control: up to its final letter, taking no room.
            while (s[1] != '\0' && *len < kLineSize - 1 &&
                   !((s[1] >= 'A' && s[1] <= 'Z') || (s[1] >= 'a' && s[1] <= 'z')))
                line[(*len)++] = *++s;
            // The letter that ends the control is copied too; a control cut off by the end of text
            // or buffer stays incomplete.
            if (s[1] != '\0' && *len < kLineSize - 1) line[(*len)++] = *++s;
        } else {
            --room;
        }
    }
    // The line is terminated even when nothing was appended.
    line[*len] = '\0';
}

void trimEnd(char *line) {
    // Only spaces are stripped, such as the padding of an empty last column; a line ending in a
    // colour reset ends in a letter and is kept as it is.
    for (int len = static_cast<int>(std::strlen(line)); len > 0 && line[len - 1] == ' ';) line[--len] = '\0';
}

// The part of names that tells them apart: what all of them share at the
// start (up to a '/' or a '_') and at the end is left out.
void distinguishing(const gang_port_t *ports, int n, int *prefix, int *suffix) {
    // The first used name is the reference: pre and suf start at its length and shrink to what
    // every later used name shares with it.
    const char *first = nullptr;
    int pre = 0, suf = 0, count = 0, shortest = 0;
    for (int i = 0; i < n; ++i) {
        if (!ports[i].used) continue;
        const char *name = ports[i].port;
        const int len = static_cast<int>(std::strlen(name));
        if (first == nullptr) {
            first = name;
            pre = suf = shortest = len;
        }
        int a = 0;
        while (a < pre && name[a] == first[a]) ++a;
        pre = a;
        const int firstLen = static_cast<int>(std::strlen(first));
        int b = 0;
        while (b < suf && b < len && b < firstLen && name[len - 1 - b] == first[firstLen - 1 - b]) ++b;
        suf = b;
        shortest = std::min(shortest, len);
        ++count;
    }
    *prefix = *suffix = 0;
    if (count == 0) return;
    // Example: the single name "/dev/ttyUSB0" keeps pre 12 here, which the walk below cuts back to
    // 5, "/dev/".
    if (count == 1) suf = 0;  // one name: its folder is what it shares
    // Cut after a separator, so that "ttyUSB1" and "ttyUSB12" keep "ttyUSB".
    while (pre > 0 && first[pre - 1] != '/' && first[pre - 1] != '\\' && first[pre - 1] != '_') --pre;
    const int firstLen = static_cast<int>(std::strlen(first));
    while (suf > 0 && first[firstLen - suf] != '-' && first[firstLen - suf] != '.') --suf;
    // The parts left out never swallow the shortest name: the suffix is dropped first, then the
    // prefix if it alone would.
    if (pre + suf >= shortest) suf = 0;
    if (pre >= shortest) pre = 0;
    *prefix = pre;
    *suffix = suf;
}

// width counts the brackets, so out needs width + 1 bytes. Example: width 22 gives inner 20; 30
// good pages of 120 give 5 '#'. A finished OK port fills the bar whatever the counts; an unknown
// or zero total leaves it empty.
void bar(const gang_port_t *p, int width, char *out) {
    const gang_events_t &e = p->events;
    const int inner = width - 2;
    int filled = 0;
    if (p->state == kGangOk) {
        filled = inner;
    } else if (e.total > 0) {
        filled = std::min(inner, e.good * inner / e.total);
    }
    out[0] = '[';
    for (int i = 0; i < inner; ++i) out[1 + i] = i < filled ? '#' : '.';
    if (failing(p)) {
        // A failed row never shows a full bar: its failure is marked where
        // the good pages end.
        out[1 + std::min(filled, inner - 1)] = 'x';
    }
    out[inner + 1] = ']';
    out[inner + 2] = '\0';
}

int nameWidth(const gang_port_t *ports, int n) {
    // At least 4, the width of the "PORT" heading.
    int width = 4;
    for (int i = 0; i < n; ++i)
        if (ports[i].used) width = std::max(width, static_cast<int>(std::strlen(ports[i].port)));
    return width;
}

// Gives two or three lines: the image line, the SHA-256 line and the notice when there is one. The
// tail is built first so the image's name gets what the line leaves.
void headerLines(const gang_screen_t *s, int avail, char (*out)[kLineSize], int *count) {
    const gang_image_t *img = s->image;
    char tail[160], boot[48] = "";
    if (img->bootloaderPages > 0)
        std::snprintf(boot, sizeof boot, " (%d in the bootloader section)", img->bootloaderPages);
    std::snprintf(tail, sizeof tail, ": %d pages%s; %s at %d baud", img->firmwarePages + img->bootloaderPages, boot,
                  s->command, s->speed);
    // Six is the length of "Image ". Example: avail 79 and a 40-character tail leave 33 for the
    // name; the name never gets fewer than 8.
    const int room = avail - 6 - static_cast<int>(std::strlen(tail));
    char name[kGangPathSize];
    gangShortName(img->given, std::max(room, 8), name, sizeof name);
    int len = 0;
    out[*count][0] = '\0';
    put(out[*count], &len, "Image ");
    put(out[*count], &len, name);
    // The tail is cut to what is left of avail after the name.
    put(out[*count], &len, tail, avail - len);
    ++*count;
    // "SHA-256 " takes 8 characters; the hash is cut to the rest of the line.
    std::snprintf(out[*count], kLineSize, "SHA-256 %.*s", std::max(avail - 8, 0), img->sha256);
    ++*count;
    if (s->notice[0] != '\0') {
        len = 0;
        out[*count][0] = '\0';
        put(out[*count], &len, s->notice, avail);
        ++*count;
    }
}

void statusLines(const gang_screen_t *s, int avail, char (*out)[kLineSize], int *count) {
    // The watching line shows only while watching and before the end; the totals line always
    // follows.
    if (s->watch && !s->done) {
        char line[kLineSize];
        std::snprintf(line, sizeof line, "%s %s%s%s%s", s->waiting ? "Waiting for boards on" : "Watching", s->watching,
                      s->waiting ? ": plug one in" : "", s->leftAlone[0] != '\0' ? "; left alone: " : "", s->leftAlone);
        int len = 0;
        out[*count][0] = '\0';
        put(out[*count], &len, line, avail);
        ++*count;
    }
    const gang_totals_t &t = s->totals;
    const int finished = t.ok + t.failed;
    char yield[32] = "";
    // Yield is over finished boards only; running ones do not count. Example: 9 OK and 1 failed
    // give 90.0%.
    if (finished > 0) std::snprintf(yield, sizeof yield, "; yield %.1f%%", 100.0 * t.ok / finished);
    char line[kLineSize];
    // Each count is coloured only when colour is on and the count is above zero.
    std::snprintf(line, sizeof line, "%d %s: %s%d OK%s, %s%d failed%s, %d running%s", finished + t.running,
                  finished + t.running == 1 ? "board" : "boards", s->colour && t.ok > 0 ? kGreen : "", t.ok,
                  s->colour && t.ok > 0 ? kReset : "", s->colour && t.failed > 0 ? kRed : "", t.failed,
                  s->colour && t.failed > 0 ? kReset : "", t.running, yield);
    int len = 0;
    out[*count][0] = '\0';
    put(out[*count], &len, line, avail);
    ++*count;
}

// The port's name in width characters: whole when it fits, else the part
// between what every port's name starts and ends with, shortened from the
// left when it is still too long.
void fitName(const char *port, int prefix, int suffix, int width, char *out, int size) {
    const int len = static_cast<int>(std::strlen(port));
    // A name that fits, or names with nothing in common to leave out, are shortened from the left
    // as they are.
    if (len <= width || (prefix == 0 && suffix == 0)) {
        gangShortName(port, width, out, size);
        return;
    }
    char core[kGangPathSize];
    // Example: prefix 5 turns "/dev/ttyUSB3" into "ttyUSB3" before any shortening.
    std::snprintf(core, sizeof core, "%.*s", std::max(len - prefix - suffix, 0), port + prefix);
    gangShortName(core, width, out, size);
}

// The columns use the widths of the heading gangLayout prints; the time takes kTimeWidth - 1
// places plus its 's', so it fills kTimeWidth.
void tableRow(const gang_port_t *p, int pw, int prefix, int suffix, int bw, double now, bool colour, int avail,
              char *line) {
    char name[kGangPathSize];
    fitName(p->port, prefix, suffix, pw, name, sizeof name);
    const gang_events_t &e = p->events;
    char pages[24] = "";
    // Pages show once a pass is known and its total is not negative; -1 means no total given yet.
    if (p->pass != kGangPassNone && e.total >= 0) std::snprintf(pages, sizeof pages, "%d/%d", e.done, e.total);
    char serial[kSerialWidth + 1];
    gangShortName(gangBoardName(p), kSerialWidth, serial, sizeof serial);
    char progress[32] = "";
    if (bw > 0) bar(p, bw, progress);
    char result[kGangPathSize + 128] = "";
    char why[kGangPathSize + 100];
    failureText(p, why, sizeof why);
    const char *on = "", *off = "";
    if (p->state == kGangOk) {
        std::snprintf(result, sizeof result, "OK");
        on = kGreen;
    } else if (failing(p)) {
        std::snprintf(result, sizeof result, "FAILED: %s", why);
        on = kRed;
    } else if (p->state == kGangRunning && p->attempt > 1) {
        std::snprintf(result, sizeof result, "try %d", p->attempt);
    }
    // The reset follows only a colour that was switched on; without colour both controls are
    // empty.
    if (colour && *on != '\0') off = kReset;
    if (!colour) on = "";
    std::snprintf(line, kLineSize, "%-*s  %-*s  %-*s  %*s  %s%s%*.1fs  %s", pw, name, kSerialWidth, serial, kPassWidth,
                  passName(p->pass), kPagesWidth, pages, progress, bw > 0 ? "  " : "", kTimeWidth - 1, elapsed(p, now),
                  on);
    // The row is cut at the terminal's edge: a line that wrapped would spoil
    // the redraw.
    int len = static_cast<int>(std::strlen(line));
    // used leaves out the bytes of the colour control already in line, so RESULT gets exactly the
    // visible columns left before avail.
    const int used = len - static_cast<int>(std::strlen(on));
    put(line, &len, result, avail - used);
    put(line, &len, off);
    trimEnd(line);
}

// The failures, each with its reason, in the lines up to limit; those that
// do not fit are counted.
// Names as the tiles show them (core) or as the table does.
void failureLines(const gang_port_t *ports, int n, const gang_screen_t *s, int avail, int nameWidth, bool core,
                  int limit, char (*out)[kLineSize], int *count) {
    // The failures are counted first, so the loop knows how many are still unlisted.
    int prefix = 0, suffix = 0;
    distinguishing(ports, n, &prefix, &suffix);
    int failures = 0;
    for (int i = 0; i < n; ++i) failures += ports[i].used && failing(&ports[i]) ? 1 : 0;
    int listed = 0;
    for (int i = 0; i < n && failures > 0; ++i) {
        const gang_port_t &p = ports[i];
        if (!p.used || !failing(&p)) continue;
        // The last line is kept for "... and N more" only when more than one failure remains; a
        // single last failure takes that line itself. Example: limit 10, 4 failures: two are
        // listed at counts 8 and 9? No: at count 8, 8 >= 9 fails, one is listed; at count 9 the
        // check holds and "... and 3 more" is written.
        if (*count >= limit - (failures - listed > 1 ? 1 : 0)) {
            std::snprintf(out[(*count)++], kLineSize, "... and %d more FAIL above", failures - listed);
            return;
        }
        char why[kGangPathSize + 100], name[kGangPathSize];
        failureText(&p, why, sizeof why);
        // Tiles show only the core of each name, so the failures below them name ports the same
        // way.
        if (core) {
            char part[kGangPathSize];
            const int partLen = static_cast<int>(std::strlen(p.port)) - prefix - suffix;
            std::snprintf(part, sizeof part, "%.*s", std::max(partLen, 0), p.port + prefix);
            gangShortName(part, nameWidth, name, sizeof name);
        } else {
            fitName(p.port, prefix, suffix, nameWidth, name, sizeof name);
        }
        const int nameLen = static_cast<int>(std::strlen(name));
        int len = 0;
        char *line = out[*count];
        line[0] = '\0';
        put(line, &len, s->colour ? kRed : "");
        put(line, &len, "FAIL", avail);
        put(line, &len, s->colour ? kReset : "");
        // Each room subtracts what is already on the line: "FAIL" (4), the space, the name and ":
        // " (2). A room of 0 or less appends nothing.
        put(line, &len, " ", avail - 4);
        put(line, &len, name, avail - 5);
        put(line, &len, ": ", avail - 5 - nameLen);
        put(line, &len, why, avail - 7 - nameLen);
        ++*count;
        ++listed;
    }
}

}  // namespace

// Keeps the end of the name, behind "..". Example: "/dev/ttyUSB10" in width 8 gives "..yUSB10". A
// width under 3 cuts from the right instead; a negative width gives an empty text.
void gangShortName(const char *name, int width, char *out, int size) {
    const int len = static_cast<int>(std::strlen(name));
    if (len <= width || width < 3) {
        std::snprintf(out, static_cast<size_t>(size), "%.*s", std::max(width, 0), name);
        return;
    }
    std::snprintf(out, static_cast<size_t>(size), "..%s", name + len - (width - 2));
}

int gangLayout(const gang_port_t *ports, int n, double now, const gang_screen_t *s, char (*out)[kLineSize],
               int maxLines) {
    // One column is left free so a full line does not reach the terminal's last column; never
    // fewer than 20.
    const int avail = std::max(s->columns - 1, 20);
    // headerLines fills at most 3 of the head lines, and statusLines at most 2 tail lines.
    static char head[4][kLineSize], tail[2][kLineSize];
    int heads = 0, tails = 0;
    headerLines(s, avail, head, &heads);
    statusLines(s, avail, tail, &tails);
    int shown = 0;
    for (int i = 0; i < n; ++i) shown += ports[i].used ? 1 : 0;
    // The terminal's rows less one and less the reserve, but at least 8 and at most maxLines.
    const int rows = std::min(maxLines, std::max(s->rows - 1 - s->reserve, 8));
    int count = 0;
    for (int i = 0; i < heads && count < rows; ++i) std::memcpy(out[count++], head[i], kLineSize);

    const int fixed = kSerialWidth + kPassWidth + kPagesWidth + kTimeWidth + 5 * 2;
    int failures = 0;
    for (int i = 0; i < n; ++i) failures += ports[i].used && failing(&ports[i]) ? 1 : 0;
    // The last screen of a table lists the failures below it, each with its
    // whole reason, which a row may have had to cut.
    if (heads + 1 + shown + tails + (s->done ? failures : 0) <= rows) {
        // The table: RESULT always shows; the port gets what is left, then the bar.
        int prefix = 0, suffix = 0;
        distinguishing(ports, n, &prefix, &suffix);
        // Example: avail 79 leaves 79 - 41 - 24 = 14 for the port; never fewer than 6 here.
        int pw = std::max(6, std::min(nameWidth(ports, n), avail - fixed - kResultRoom));
        // As wide as the widest name as it is shown.
        int shownWidth = 4;
        for (int i = 0; i < n; ++i) {
            if (!ports[i].used) continue;
            char name[kGangPathSize];
            fitName(ports[i].port, prefix, suffix, pw, name, sizeof name);
            shownWidth = std::max(shownWidth, static_cast<int>(std::strlen(name)));
        }
        // Narrowed to the widest name as fitted, which may bring pw to 4.
        pw = std::min(pw, shownWidth);
        // The bar only where the results leave room for it.
        int resultWidth = kResultRoom;
        for (int i = 0; i < n; ++i) {
            if (!ports[i].used || !failing(&ports[i])) continue;
            char why[kGangPathSize + 100];
            failureText(&ports[i], why, sizeof why);
            // Each failing result takes "FAILED: " (8) plus its reason; the bar's room is judged
            // by the longest, capped at 64.
            resultWidth = std::max(resultWidth, std::min(8 + static_cast<int>(std::strlen(why)), 64));
        }
        const int left = avail - fixed - pw - resultWidth;
        // The bar gets at most 22 columns, and two of what is left are its gap. Example: 30 left
        // gives 22, 12 gives 10, 9 gives no bar.
        const int bw = left >= 10 ? std::min(22, left - 2) : 0;
        // The heading uses the same widths and gaps as tableRow, so the columns line up; TIME is
        // right-aligned like the times under it.
        std::snprintf(out[count++], kLineSize, "%-*s  %-*s  %-*s  %*s  %-*s%s%*s  RESULT", pw, "PORT", kSerialWidth,
                      "SERIAL", kPassWidth, "PASS", kPagesWidth, "PAGES", bw, bw > 0 ? "PROGRESS" : "",
                      bw > 0 ? "  " : "", kTimeWidth, "TIME");
        for (int i = 0; i < n; ++i)
            if (ports[i].used) tableRow(&ports[i], pw, prefix, suffix, bw, now, s->colour, avail, out[count++]);
        // The failure list stops at rows - tails, so the status lines still fit.
        if (s->done) failureLines(ports, n, s, avail, pw, false, rows - tails, out, &count);
    } else {
        // Tiles: the distinguishing part of each port's name and its state,
        // as many to a line as fit; below them the failures, as many as fit.
        int prefix = 0, suffix = 0;
        distinguishing(ports, n, &prefix, &suffix);
        // The widest core of a name, kept between 4 and 14.
        int tw = 4;
        for (int i = 0; i < n; ++i)
            if (ports[i].used) tw = std::max(tw, static_cast<int>(std::strlen(ports[i].port)) - prefix - suffix);
        tw = std::min(tw, 14);
        // A tile is the name, a space and a 6-character state.
        const int tileWidth = tw + 1 + 6;
        // Every tile after the first on a line is preceded by two spaces. Example: avail 79 and tw
        // 7 give tileWidth 14 and (81) / 16 = 5 tiles to a line.
        const int perLine = std::max(1, (avail + 2) / (tileWidth + 2));
        int column = 0;
        int len = 0;
        for (int i = 0; i < n && count < rows - tails; ++i) {
            const gang_port_t &p = ports[i];
            if (!p.used) continue;
            if (column == 0) {
                len = 0;
                out[count][0] = '\0';
            }
            const int nameLen = static_cast<int>(std::strlen(p.port)) - prefix - suffix;
            char part[kGangPathSize], name[kGangPathSize];
            std::snprintf(part, sizeof part, "%.*s", std::max(nameLen, 0), p.port + prefix);
            gangShortName(part, tw, name, sizeof name);
            char state[16];
            const char *on = "";
            if (p.state == kGangOk) {
                std::snprintf(state, sizeof state, "OK");
                on = kGreen;
            } else if (failing(&p)) {
                std::snprintf(state, sizeof state, "FAIL");
                on = kRed;
            } else if (p.state == kGangRunning && p.events.total > 0) {
                // A letter for the pass and the percent done, rounded down. Example: 37 of 120
                // write pages give "w  30%".
                std::snprintf(state, sizeof state, "%c%4d%%", p.pass == kGangPassVerify ? 'v' : 'w',
                              p.events.done * 100 / p.events.total);
            } else {
                // Ports not started, or running before a total is known, show a dimmed "...".
                std::snprintf(state, sizeof state, "...");
                on = kDim;
            }
            char tile[kGangPathSize + 64];
            std::snprintf(tile, sizeof tile, "%s%-*s %s%-6s%s", column > 0 ? "  " : "", tw, name, s->colour ? on : "",
                          state, s->colour && *on != '\0' ? kReset : "");
            put(out[count], &len, tile);
            if (++column == perLine) {
                trimEnd(out[count++]);
                column = 0;
            }
        }
        // A partly filled last line of tiles is closed here.
        if (column > 0) trimEnd(out[count++]);
        failureLines(ports, n, s, avail, tw, true, rows - tails, out, &count);
    }
    // The status lines go last; they are bounded only by maxLines, not by rows.
    for (int i = 0; i < tails && count < maxLines; ++i) std::memcpy(out[count++], tail[i], kLineSize);
    return count;
}

// lines is static, so this large buffer is not placed on the stack at each draw.
void gangDrawScreen(const gang_port_t *ports, int n, double now, const gang_screen_t *s, bool clear) {
    static char lines[kGangMaxPorts + 16][kLineSize];
    const int count = gangLayout(ports, n, now, s, lines, kGangMaxPorts + 16);
    if (clear) {
        // With clear, the cursor goes home and the whole screen is erased; otherwise the cursor
        // moves up over the lines drawn last time.
        std::fputs("\x1b[H\x1b[2J", stdout);
    } else if (drawnLines > 0) {
        std::printf("\x1b[%dA", drawnLines);
    }
    // Each line starts at column 0 and erases what an older, longer line left to its right.
    for (int i = 0; i < count; ++i) std::printf("\r%s\x1b[K\n", lines[i]);
    // Erasing below the last line removes lines an earlier, taller screen left there.
    std::fputs("\x1b[J", stdout);
    std::fflush(stdout);
    drawnLines = count;
}

// One unpadded line per finished port where there is no screen to redraw; any state other than OK
// is printed as FAILED with its reason.
void gangPrintDone(const gang_port_t *p, double now) {
    char result[kGangPathSize + 128];
    if (p->state == kGangOk) {
        std::snprintf(result, sizeof result, "OK");
    } else {
        std::snprintf(result, sizeof result, "FAILED: %s", p->reason);
    }
    char pages[24] = "";
    if (p->pass != kGangPassNone && p->events.total >= 0)
        std::snprintf(pages, sizeof pages, "%d/%d", p->events.done, p->events.total);
    char row[kLineSize + kGangPathSize];
    std::snprintf(row, sizeof row, "%s  %-12s  %-6s  %9s  %5.1fs  %s", p->port, gangBoardName(p), passName(p->pass),
                  pages, elapsed(p, now), result);
    trimEnd(row);
    std::printf("%s\n", row);
    std::fflush(stdout);
}

void gangFormatFailure(const gang_port_t *p, char *out, int size) {
    const char *serial = gangBoardName(p);
    // The serial and its parentheses appear only when the board has a name; the two leading spaces
    // indent the line under "Failed:".
    std::snprintf(out, static_cast<size_t>(size), "  %s%s%s%s: %s", p->port, *serial != '\0' ? " (" : "", serial,
                  *serial != '\0' ? ")" : "", p->reason);
}

// failures holds listed lines; failures beyond them are only counted. watch selects "boards" and a
// "Totals: " label over "ports".
void gangPrintSummary(const gang_totals_t *t, const char (*failures)[256], int listed, const char *outDir, bool watch,
                      bool listFailures) {
    const int boards = t->ok + t->failed;
    char yield[32] = "";
    // Yield is printed only when some board finished.
    if (boards > 0) std::snprintf(yield, sizeof yield, " (yield %.1f%%)", 100.0 * t->ok / boards);
    std::printf("\n%s%d %s: %d OK, %d failed%s\n", watch ? "Totals: " : "", boards,
                watch ? (boards == 1 ? "board" : "boards") : (boards == 1 ? "port" : "ports"), t->ok, t->failed, yield);
    if (t->failed > 0 && listFailures) {
        std::printf("Failed:\n");
        for (int i = 0; i < listed; ++i) std::printf("%s\n", failures[i]);
        if (t->failed > listed) std::printf("  and %d more\n", t->failed - listed);
    }
    // cut counts interrupted ports; the singular and plural wording follow its value.
    if (t->cut > 0) {
        std::printf("%d port%s interrupted: flash %s again\n", t->cut, t->cut == 1 ? "" : "s",
                    t->cut == 1 ? "it" : "them");
    }
    std::printf("Output and records: %s\n", outDir);
    std::fflush(stdout);
}
