// chexflash-gang: runs one chexflash per port, all at once, follows each
// through its event stream and shows them side by side.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "gang.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "speed.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxListedFailures = 64;
constexpr int kTickMs = 100;            // output is looked at and the screen redrawn this often
constexpr double kRescanSeconds = 0.3;  // --watch: how often the ports are listed
constexpr double kStopSeconds = 20;     // after an interrupt, how long a chexflash gets to stop
constexpr double kBoundGrace = 5;       // a run past its time limit is asked to stop, then ended after this
constexpr double kImageCheckSeconds = 2;

struct gang_session_state_t {
    gang_options_t options;
    gang_image_t image;
    gang_session_t session;
    int speed = 19200;
    char chexflash[kGangPathSize] = "chexflash";
    char outDir[kGangPathSize] = "";
    bool madeOutDir = false;
    bool table = false;
    bool colour = false;
    bool interrupted = false;
    double interruptedAt = 0;
    gang_totals_t totals;
    char failures[kMaxListedFailures][256];
    int listed = 0;
    char notice[kGangPathSize + 128] = "";
    char watching[kGangPathSize] = "";
    // --watch: ports present at the start, left alone until they go
    char ignored[kGangMaxPorts][kGangPathSize];
    int ignoredCount = 0;
    char leftAlone[1024] = "";
};

gang_session_state_t run;
gang_port_t ports[kGangMaxPorts];
const auto startTime = std::chrono::steady_clock::now();

// Seconds since the session began: when each run started and ended.
double sessionSeconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count(); }

void finishPort(gang_port_t *p, bool ok) {
    p->state = ok ? kGangOk : kGangFailed;
    p->ended = sessionSeconds();
    if (ok) {
        ++run.totals.ok;
    } else {
        ++run.totals.failed;
        if (p->cut) ++run.totals.cut;
        if (run.listed < kMaxListedFailures) gangFormatFailure(p, run.failures[run.listed++], 256);
    }
    char why[kGangPathSize + 64];
    if (!gangWriteBoardRecord(&run.session, p, why, sizeof why)) {
        std::fflush(stdout);
        std::fprintf(stderr, "chexflash-gang: %s: the board's record was not written\n", why);
    }
    if (!run.table) gangPrintDone(p, sessionSeconds());
}

void startPass(gang_port_t *p, int pass) {
    if (p->runCount >= kGangMaxRuns) {
        std::snprintf(p->reason, sizeof p->reason, "too many runs for one board");
        finishPort(p, false);
        return;
    }
    gang_run_t *r = &p->runs[p->runCount++];
    *r = gang_run_t{};
    r->pass = pass;
    r->attempt = p->attempt;
    r->started = sessionSeconds();
    const char *passWord = pass == kGangPassWrite ? "write" : "verify";
    char tryPart[16] = "";
    if (p->attempt > 1) std::snprintf(tryPart, sizeof tryPart, ".try%d", p->attempt);
    std::snprintf(r->output, sizeof r->output, "%s.%s%s.txt", p->fileBase, passWord, tryPart);
    std::snprintf(r->events, sizeof r->events, "%s.%s%s.events.jsonl", p->fileBase, passWord, tryPart);
    p->pass = pass;
    p->stopAsked = -1;
    gangEventsInit(&p->events);
    p->out = child_private_fopen(r->output, "wb");
    std::FILE *events = child_private_fopen(r->events, "wb");
    const bool ready = p->out != nullptr && events != nullptr;
    if (events != nullptr) std::fclose(events);
    if (!ready || !gangEventFileOpen(&p->eventFile, r->events)) {
        std::snprintf(p->reason, sizeof p->reason, "%s cannot be written", p->out == nullptr ? r->output : r->events);
        if (p->out != nullptr) std::fclose(p->out);
        p->out = nullptr;
        r->ended = sessionSeconds();
        finishPort(p, false);
        return;
    }
    const gang_options_t &o = run.options;
    const int pages = run.image.firmwarePages + (pass == kGangPassVerify ? run.image.bootloaderPages : 0);
    p->bound = o.timeLimit > 0 ? o.timeLimit : gangRunBound(pages, run.speed);
    // The image by the session copy's full path, which no option scan takes
    // for an option; the events into the session's folder, read as they come.
    const char *argv[] = {run.chexflash,  "-c",       passWord,  "-f",
                          run.image.copy, "-p",       p->port,   "-s",
                          o.speed,        "--events", r->events, o.logFile != nullptr ? "--log" : nullptr,
                          o.logFile,      nullptr};
    char err[256];
    if (!child_start(&p->child, argv, err, sizeof err)) {
        std::fprintf(p->out, "chexflash-gang: %s\n", err);
        std::fclose(p->out);
        p->out = nullptr;
        gangEventFileClose(&p->eventFile);
        r->ended = sessionSeconds();
        std::snprintf(p->reason, sizeof p->reason, "chexflash does not start: %s", err);
        finishPort(p, false);
    }
}

void startPort(gang_port_t *p, const char *port) {
    *p = gang_port_t{};
    p->used = true;
    std::snprintf(p->port, sizeof p->port, "%s", port);
    p->state = kGangRunning;
    p->started = sessionSeconds();
    p->startedUtcMs = gangUtcMs();
    if (!gangOutputBase(run.outDir, port, p->fileBase, sizeof p->fileBase)) {
        std::snprintf(p->reason, sizeof p->reason, "no name for its output file under %s", run.outDir);
        finishPort(p, false);
        return;
    }
    startPass(p, run.options.write ? kGangPassWrite : kGangPassVerify);
}

// What the board said of itself, kept for the row and the record once the
// run has ended.
void keepBoard(gang_port_t *p) {
    const gang_events_t &e = p->events;
    if (e.state[0] != '\0') std::snprintf(p->boardState, sizeof p->boardState, "%s", e.state);
    if (e.serialHex[0] != '\0') {
        int len = 0;
        for (const char *s = e.serialHex; *s != '\0' && len + 1 < static_cast<int>(sizeof p->serialHex); ++s)
            if (*s != ' ') p->serialHex[len++] = *s;
        p->serialHex[len] = '\0';
        std::snprintf(p->serialText, sizeof p->serialText, "%s", e.serialText);
    }
}

// The pass of p has ended: its verdict, the verify after a good write, and
// another try of a failed board.
void endPass(gang_port_t *p) {
    std::fclose(p->out);
    p->out = nullptr;
    gangEventFilePoll(&p->eventFile, &p->events);
    gangEventFileClose(&p->eventFile);
    keepBoard(p);
    gang_run_t *r = &p->runs[p->runCount - 1];
    r->ended = sessionSeconds();
    r->exitStatus = p->child.exitStatus;
    r->signal = p->child.signal;
    r->killed = p->child.killed;
    const gang_events_t &e = p->events;
    p->reason[0] = '\0';
    if (r->bounded) {
        std::snprintf(p->reason, sizeof p->reason, "stopped after %.0f s, longer than a run may take (%.0f s)",
                      r->ended - r->started, p->bound);
    } else if (r->killed) {
        // Ended by force after an interrupt: where it stood is not known.
        p->cut = true;
        std::snprintf(p->reason, sizeof p->reason, "cut: ended by force in the %s pass, %d of %d pages done",
                      p->pass == kGangPassVerify ? "verify" : "write", e.done, e.total < 0 ? 0 : e.total);
    } else if (e.interrupted || (run.interrupted && !(e.ended && e.ok))) {
        p->cut = true;
        std::snprintf(p->reason, sizeof p->reason, "%s", e.reason[0] != '\0' ? e.reason : "interrupted");
    } else {
        gangRunVerdict(&e, r, &run.image, p->reason, sizeof p->reason);
    }
    const bool ok = p->reason[0] == '\0';
    if (ok && p->pass == kGangPassWrite && run.options.verify) {
        if (!run.interrupted) {
            startPass(p, kGangPassVerify);
            return;
        }
        // Written but not verified is not the OK that write,verify promises.
        p->cut = true;
        std::snprintf(p->reason, sizeof p->reason, "interrupted before the verify; the write passed");
        finishPort(p, false);
        return;
    }
    if (!ok && !p->cut && !p->gone && !run.interrupted && p->attempt <= run.options.retries) {
        ++p->attempt;
        startPass(p, run.options.write ? kGangPassWrite : kGangPassVerify);
        return;
    }
    finishPort(p, ok);
}

// Reads what the children have said, and ends the passes of those that ended.
void follow() {
    child_process_t *running[kGangMaxPorts];
    int n = 0;
    for (auto &p : ports)
        if (p.used && p.state == kGangRunning && p.out != nullptr) running[n++] = &p.child;
    child_wait_output(running, n, kTickMs);
    for (auto &p : ports) {
        if (!p.used || p.state != kGangRunning || p.out == nullptr) continue;
        char buf[4096];
        int got = 0;
        for (int reads = 0; reads < 64 && (got = child_read(&p.child, buf, sizeof buf)) > 0; ++reads) {
            std::fwrite(buf, 1, static_cast<size_t>(got), p.out);
        }
        // The files can be followed while the runs go on.
        std::fflush(p.out);
        gangEventFilePoll(&p.eventFile, &p.events);
        keepBoard(&p);
        gang_run_t *r = &p.runs[p.runCount - 1];
        if (p.child.pipe == -1 && child_reap(&p.child)) {
            endPass(&p);
            continue;
        }
        const double t = sessionSeconds();
        if (!r->bounded && !run.interrupted && t - r->started > p.bound) {
            r->bounded = true;
            p.stopAsked = t;
            child_interrupt(&p.child);
        }
        if (p.stopAsked >= 0 && t - p.stopAsked > kBoundGrace) child_kill(&p.child);
        if (run.interrupted && t - run.interruptedAt > kStopSeconds) child_kill(&p.child);
    }
}

// True when name is one of the n names.
bool listed(const char (*names)[kGangPathSize], int n, const char *name) {
    for (int i = 0; i < n; ++i)
        if (std::strcmp(names[i], name) == 0) return true;
    return false;
}

void updateLeftAlone() {
    int len = 0;
    run.leftAlone[0] = '\0';
    for (int i = 0; i < run.ignoredCount && len < static_cast<int>(sizeof run.leftAlone) - 1; ++i) {
        len += std::snprintf(run.leftAlone + len, sizeof run.leftAlone - static_cast<size_t>(len), "%s%s",
                             i > 0 ? " " : "", run.ignored[i]);
    }
}

// --watch: starts a run on each port that has appeared; clears the rows of
// good boards taken out, and keeps those of failed ones until the next board
// comes to their port.
void rescan(bool first) {
    static char names[kGangMaxPorts][kGangPathSize];
    const gang_options_t &o = run.options;
    const int n = gangListPorts(o.places, o.placeCount, names, kGangMaxPorts, false);
    for (auto &p : ports)
        if (p.used && !listed(names, n, p.port)) p.gone = true;
    for (auto &p : ports)
        if (p.used && p.gone && p.state == kGangOk) p.used = false;
    for (int i = 0; i < n; ++i) {
        gang_port_t *slot = nullptr;
        bool present = false;
        for (auto &p : ports) {
            if (!p.used || std::strcmp(p.port, names[i]) != 0) continue;
            if (p.gone && p.state != kGangRunning) {
                slot = &p;  // a new board where a failed one was
            } else {
                present = true;
            }
        }
        if (present || listed(run.ignored, run.ignoredCount, names[i])) continue;
        if (first && !o.all) {
            if (run.ignoredCount < kGangMaxPorts) std::memcpy(run.ignored[run.ignoredCount++], names[i], kGangPathSize);
            continue;
        }
        for (auto &p : ports) {
            if (slot == nullptr && !p.used) slot = &p;
        }
        if (slot != nullptr) startPort(slot, names[i]);
    }
    // A port left alone at the start is flashed when it comes back.
    int kept = 0;
    for (int i = 0; i < run.ignoredCount; ++i) {
        if (listed(names, n, run.ignored[i])) std::memmove(run.ignored[kept++], run.ignored[i], kGangPathSize);
    }
    run.ignoredCount = kept;
    updateLeftAlone();
}

int countRunning() {
    int n = 0;
    for (const auto &p : ports) n += p.used && p.state == kGangRunning ? 1 : 0;
    return n;
}

bool makeOutDir() {
    if (run.options.outDir != nullptr) {
        std::snprintf(run.outDir, sizeof run.outDir, "%s", run.options.outDir);
    } else {
        const std::time_t t = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&t));
        std::snprintf(run.outDir, sizeof run.outDir, "chexflash-gang-%s", stamp);
        std::error_code ec;
        for (int n = 2; fs::exists(run.outDir, ec) && n < 100; ++n) {
            std::snprintf(run.outDir, sizeof run.outDir, "chexflash-gang-%s-%d", stamp, n);
        }
    }
    std::error_code ec;
    run.madeOutDir = !fs::exists(run.outDir, ec);
    fs::create_directories(run.outDir, ec);
    if (!fs::is_directory(run.outDir, ec)) {
        std::fprintf(stderr, "chexflash-gang: %s: cannot make the output folder\n", run.outDir);
        return false;
    }
    return true;
}

// Passes an interrupt on to every run.  Also the last words of a second
// interrupt, which ends the gang at once: the runs got the first from the
// gang, and the second ends them at once too.  Only calls that are safe in a
// signal handler.
void interruptRuns() {
    for (gang_port_t &p : ports) {
        if (p.used && p.state == kGangRunning) child_interrupt(&p.child);
    }
}

// The ports to flash without --watch: those named, and with --all every USB
// serial port; a port named twice, or by two names, once.
int namedPorts(char (*names)[kGangPathSize]) {
    static char all[kGangMaxPorts][kGangPathSize];
    int candidates = 0;
    const gang_options_t &o = run.options;
    if (o.all) candidates = gangListPorts(nullptr, 0, all, kGangMaxPorts, false);
    for (int i = 0; i < o.placeCount && candidates < kGangMaxPorts; ++i)
        std::snprintf(all[candidates++], kGangPathSize, "%s", o.places[i]);
    static char identities[kGangMaxPorts][kGangPathSize];
    int n = 0;
    for (int i = 0; i < candidates; ++i) {
        char identity[kGangPathSize];
        gangPortIdentity(all[i], identity, sizeof identity);
        int same = -1;
        for (int j = 0; j < n && same < 0; ++j)
            if (std::strcmp(identities[j], identity) == 0) same = j;
        if (same >= 0) {
            // Named by the user: said; listed by --all as well: expected.
            if (i >= candidates - o.placeCount && (!o.all || std::strcmp(names[same], all[i]) != 0)) {
                if (std::strcmp(names[same], all[i]) == 0) {
                    std::fprintf(stderr, "chexflash-gang: %s is named twice: one port, flashed once\n", all[i]);
                } else {
                    std::fprintf(stderr, "chexflash-gang: %s is %s: one port, flashed once\n", all[i], names[same]);
                }
            }
            continue;
        }
        std::memcpy(identities[n], identity, kGangPathSize);
        std::memcpy(names[n++], all[i], kGangPathSize);
    }
    return n;
}

void screen(gang_screen_t *s, bool done) {
    const gang_options_t &o = run.options;
    s->image = &run.image;
    s->command = o.command;
    s->speed = run.speed;
    s->totals = run.totals;
    s->totals.running = countRunning();
    s->watch = o.watch;
    s->waiting = o.watch && s->totals.running == 0;
    s->watching = run.watching;
    s->leftAlone = run.leftAlone;
    s->notice = run.notice;
    s->done = done;
    s->colour = run.colour;
    s->columns = console_columns() > 0 ? console_columns() : 80;
    s->rows = console_rows() > 0 ? console_rows() : 24;
    // The last screen leaves room for the summary below it.
    // (a blank line, the totals, the folder and the shell's prompt).
    if (done) s->reserve = 4 + (run.totals.cut > 0 ? 1 : 0);
}

void printHeader() {
    const gang_image_t &img = run.image;
    char boot[48] = "";
    if (img.bootloaderPages > 0)
        std::snprintf(boot, sizeof boot, " (%d in the bootloader section)", img.bootloaderPages);
    std::printf("Image %s: %d pages%s; %s at %d baud\nSHA-256 %s\n", img.given, img.firmwarePages + img.bootloaderPages,
                boot, run.options.command, run.speed, img.sha256);
    if (run.options.watch) {
        std::printf("Watching %s%s%s\n", run.watching, run.leftAlone[0] != '\0' ? "; left alone: " : "", run.leftAlone);
    }
    std::fflush(stdout);
}

bool colourWanted() {
    const char *noColour = std::getenv("NO_COLOR");
    const char *term = std::getenv("TERM");
    return (noColour == nullptr || noColour[0] == '\0') && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

int main(int argc, char *argv[]) {
    console_init();
    const int status = gangParseOptions(argc, argv, &run.options);
    if (status >= 0) return status;
    const gang_options_t &o = run.options;
    run.speed = parseSpeed(o.speed);
    child_sibling_program("chexflash", run.chexflash, sizeof run.chexflash);
    if (!makeOutDir()) return 1;
    char why[kGangPathSize + 256];
    if (!gangImageLoad(&run.image, o.fileName, run.outDir, o.expectSha256, why, sizeof why)) {
        std::fprintf(stderr, "chexflash-gang: %s: no board is flashed\n", why);
        std::error_code ec;
        if (run.image.copy[0] != '\0') fs::remove(run.image.copy, ec);
        if (run.madeOutDir) fs::remove(run.outDir, ec);  // only when it is empty
        return 1;
    }
    gangSessionInit(&run.session, &o, &run.image, run.outDir);
    interrupt_install("chexflash-gang");
    interrupt_set_last_words(interruptRuns);
    run.table = console_can_redraw();
    run.colour = run.table && colourWanted();
    if (run.table) console_watch_resize();

    if (o.watch) {
        if (o.placeCount == 0) {
            std::snprintf(run.watching, sizeof run.watching, "the USB serial ports");
        } else {
            int len = 0;
            for (int i = 0; i < o.placeCount && len < static_cast<int>(sizeof run.watching) - 1; ++i)
                len += std::snprintf(run.watching + len, sizeof run.watching - static_cast<size_t>(len), "%s%s",
                                     i > 0 ? " " : "", o.places[i]);
        }
        rescan(true);
        if (!run.table) printHeader();
    } else {
        static char names[kGangMaxPorts][kGangPathSize];
        const int n = namedPorts(names);
        if (n == 0) {
            std::fprintf(stderr, "chexflash-gang: no serial ports found\n");
            return 1;
        }
        if (!run.table) printHeader();
        for (int i = 0; i < n; ++i) startPort(&ports[i], names[i]);
    }

    double lastScan = sessionSeconds(), lastDraw = -1, lastImageCheck = sessionSeconds();
    bool clear = false;
    for (;;) {
        follow();
        if (interrupt_pending() && !run.interrupted) {
            run.interrupted = true;
            run.interruptedAt = sessionSeconds();
            interruptRuns();
        }
        if (o.watch && !run.interrupted && sessionSeconds() - lastScan >= kRescanSeconds) {
            rescan(false);
            lastScan = sessionSeconds();
        }
        if (run.notice[0] == '\0' && sessionSeconds() - lastImageCheck >= kImageCheckSeconds) {
            lastImageCheck = sessionSeconds();
            if (gangImageChanged(&run.image)) {
                std::snprintf(run.notice, sizeof run.notice,
                              "%s has changed: this session goes on flashing the image it checked at its start",
                              run.image.given);
                if (!run.table) std::printf("%s\n", run.notice);
            }
        }
        const bool done = countRunning() == 0 && (!o.watch || run.interrupted);
        clear = clear || (run.table && console_take_resize());
        // Output comes many times a second from many runs: the screen is
        // drawn at most every tick, at once after a resize, and once more at
        // the end.
        if (run.table && (done || clear || sessionSeconds() - lastDraw >= kTickMs / 1000.0)) {
            gang_screen_t s;
            screen(&s, done);
            gangDrawScreen(ports, kGangMaxPorts, sessionSeconds(), &s, clear);
            lastDraw = sessionSeconds();
            clear = false;
        }
        if (done) break;
    }
    if (!gangWriteSummary(&run.session, &run.totals, why, sizeof why)) {
        std::fprintf(stderr, "chexflash-gang: %s: the session's summary was not written\n", why);
    }
    // The last screen shows the failures of its rows; --watch has had others before.
    gangPrintSummary(&run.totals, run.failures, run.listed, run.outDir, o.watch, !run.table || o.watch);
    if (run.interrupted && !o.watch) return interrupt_exit_status();
    return run.totals.failed == 0 ? 0 : 1;
}
