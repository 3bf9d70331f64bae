// What chexflash-gang shows: on a terminal a table redrawn in place, one row
// per port; elsewhere one line per port as it finishes; then a summary.
#include <cstdio>
#include <cstring>

#include "gang.h"
#include "platform/console.h"

namespace {

// The number of cells in the progress bar between its brackets.
constexpr int kBarWidth = 20;
// The number of lines the last table took, so the next draw can move back up over them; 0 before
// the first draw.
int drawnLines = 0;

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

// The width of the port column: the longest used port name, at least 4 and at most 40; longer
// names are cut in the row.
int portWidth(const gang_port_t *ports, int n) {
    int width = 4;
    for (int i = 0; i < n; ++i) {
        const int len = static_cast<int>(std::strlen(ports[i].port));
        if (ports[i].used && len > width) width = len;
    }
    return width < 40 ? width : 40;
}

}  // namespace

void gangFormatRow(const gang_port_t *p, int width, double now, bool withBar, char *out, int size) {
    const gang_progress_t &g = p->progress;
    const int total = gangPagesToDo(&g);
    char pages[24] = "";
    // Pages show only during a pass and when the total is known, that is, not negative.
    if (p->pass != kGangPassNone && total >= 0) std::snprintf(pages, sizeof pages, "%d/%d", g.pagesDone, total);
    char bar[kBarWidth + 3] = "";
    if (withBar) {
        // The filled cells are pagesDone scaled to the bar: 30 of 120 pages gives 30 * 20 / 120 =
        // 5 '#'. When done or over, the bar is full.
        const int filled = total > 0 ? (g.pagesDone >= total ? kBarWidth : g.pagesDone * kBarWidth / total) : 0;
        bar[0] = '[';
        for (int i = 0; i < kBarWidth; ++i) bar[1 + i] = i < filled ? '#' : '.';
        bar[kBarWidth + 1] = ']';
        bar[kBarWidth + 2] = '\0';
    }
    // A finished port's time stops at its end; a running one counts up to now.
    const double end = p->state == kGangOk || p->state == kGangFailed ? p->ended : now;
    const double elapsed = end - p->started;
    char result[sizeof p->reason + 16] = "";
    if (p->state == kGangOk) std::snprintf(result, sizeof result, "OK");
    if (p->state == kGangFailed) std::snprintf(result, sizeof result, "FAILED: %s", p->reason);
    std::snprintf(out, static_cast<size_t>(size), "%-*.*s  %-12s  %-6s  %9s  %s%s%5.1fs  %s", width, width, p->port,
                  gangSerial(&g), passName(p->pass), pages, bar, withBar ? "  " : "", elapsed, result);
    // No blanks at the end of a line.
    for (int len = static_cast<int>(std::strlen(out)); len > 0 && out[len - 1] == ' ';) out[--len] = '\0';
}

void gangDrawTable(const gang_port_t *ports, int n, double now) {
    const int width = portWidth(ports, n);
    // Lines wider than the terminal would wrap and spoil the redraw.
    int columns = console_columns();
    // A width that cannot be read, or one beyond 400, is taken as 400.
    if (columns <= 0 || columns > 400) columns = 400;
    char row[512];
    // The ANSI cursor-up sequence moves back by the lines drawn last time, so this table
    // overwrites the old one.
    if (drawnLines > 0) std::printf("\x1b[%dA", drawnLines);
    std::snprintf(row, sizeof row, "%-*s  %-12s  %-6s  %9s  %-*s  %6s  %s", width, "PORT", "SERIAL", "PASS", "PAGES",
                  kBarWidth + 2, "PROGRESS", "TIME", "RESULT");
    // Each line is cut to one short of the width so it never wraps, and \x1b[K wipes whatever a
    // longer old line left to its right.
    std::printf("\r%.*s\x1b[K\n", columns - 1, row);
    int lines = 1;
    for (int i = 0; i < n; ++i) {
        if (!ports[i].used) continue;
        gangFormatRow(&ports[i], width, now, true, row, sizeof row);
        std::printf("\r%.*s\x1b[K\n", columns - 1, row);
        ++lines;
    }
    // Clears below the table, where rows of ports that have gone were drawn.
    std::printf("\x1b[J");
    std::fflush(stdout);
    drawnLines = lines;
}

void gangPrintDone(const gang_port_t *p, double now) {
    char row[512];
    // The width is the port's own length, so there is no padding and no bar: one plain line per
    // finished port.
    gangFormatRow(p, static_cast<int>(std::strlen(p->port)), now, false, row, sizeof row);
    std::printf("%s\n", row);
    std::fflush(stdout);
}

void gangFormatFailure(const gang_port_t *p, char *out, int size) {
    const char *serial = gangSerial(&p->progress);
    // The serial, when known, goes in parentheses after the port.
    std::snprintf(out, static_cast<size_t>(size), "  %s%s%s%s: %s", p->port, *serial != '\0' ? " (" : "", serial,
                  *serial != '\0' ? ")" : "", p->reason);
}

void gangPrintSummary(int ok, int failed, int cut, const char (*failures)[256], int listed, const char *outDir,
                      bool watch) {
    // In watch mode a port can be flashed many times, so the count is of boards, not ports.
    std::printf("\n%s%d %s: %d OK, %d failed\n", watch ? "Totals: " : "", ok + failed,
                watch ? (ok + failed == 1 ? "board" : "boards") : (ok + failed == 1 ? "port" : "ports"), ok, failed);
    if (failed > 0) {
        std::printf("Failed:\n");
        for (int i = 0; i < listed; ++i) std::printf("%s\n", failures[i]);
        // Only the first listed failures were kept; the rest are just counted.
        if (failed > listed) std::printf("  and %d more\n", failed - listed);
    }
    if (cut > 0) {
        std::printf("%d port%s interrupted: flash %s again\n", cut, cut == 1 ? "" : "s", cut == 1 ? "it" : "them");
    }
    std::printf("Output of each port: %s\n", outDir);
    std::fflush(stdout);
}
