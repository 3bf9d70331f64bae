// chexflash-gang: runs one chexflash per port, all at once, follows each
// from its output and shows them side by side.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "gang.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxListedFailures = 64;
constexpr int kTickMs = 100;            // output is looked at and the table redrawn this often
constexpr double kRescanSeconds = 0.3;  // --watch: how often the ports are listed
constexpr double kStopSeconds = 20;     // after an interrupt, how long a chexflash gets to stop

struct gang_run_t {
    gang_options_t options;
    char chexflash[kGangPathSize] = "chexflash";
    char outDir[kGangPathSize] = "";
    bool table = false;
    bool interrupted = false;
    double interruptedAt = 0;
    int ok = 0, failed = 0, cut = 0;
    char failures[kMaxListedFailures][256];
    int listed = 0;
    // --watch: ports present at the start, left alone until they go
    char ignored[kGangMaxPorts][kGangPathSize];
    int ignoredCount = 0;
};

gang_run_t run;
gang_port_t ports[kGangMaxPorts];
const auto startTime = std::chrono::steady_clock::now();

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count(); }

// cut: the port failed because an interrupt stopped its runs.
void finishPort(gang_port_t *p, bool ok, bool cut = false) {
    p->state = ok ? kGangOk : kGangFailed;
    p->ended = now();
    if (ok) {
        ++run.ok;
    } else {
        ++run.failed;
        if (cut || p->progress.interrupted) ++run.cut;
        if (run.listed < kMaxListedFailures) gangFormatFailure(p, run.failures[run.listed++], 256);
    }
    if (!run.table) gangPrintDone(p, now());
}

void startPass(gang_port_t *p, int pass) {
    char name[kGangPathSize + 16];
    std::snprintf(name, sizeof name, "%s.%s.txt", p->fileBase, pass == kGangPassWrite ? "write" : "verify");
    p->pass = pass;
    gangProgressInit(&p->progress);
    p->out = std::fopen(name, "wb");
    if (p->out == nullptr) {
        std::snprintf(p->reason, sizeof p->reason, "%s cannot be written", name);
        finishPort(p, false);
        return;
    }
    const gang_options_t &o = run.options;
    const char *argv[] = {
        run.chexflash, "-c",    pass == kGangPassWrite ? "write" : "verify", "-f",      o.fileName, "-p", p->port,
        "-s",          o.speed, o.logFile != nullptr ? "--log" : nullptr,    o.logFile, nullptr};
    char err[256];
    if (!child_start(&p->child, argv, err, sizeof err)) {
        std::fprintf(p->out, "chexflash-gang: %s\n", err);
        std::fclose(p->out);
        p->out = nullptr;
        std::snprintf(p->reason, sizeof p->reason, "chexflash does not start: %s", err);
        finishPort(p, false);
    }
}

void startPort(gang_port_t *p, const char *port) {
    *p = gang_port_t{};
    p->used = true;
    std::snprintf(p->port, sizeof p->port, "%s", port);
    p->state = kGangRunning;
    p->started = now();
    if (!gangOutputBase(run.outDir, port, p->fileBase, sizeof p->fileBase)) {
        std::snprintf(p->reason, sizeof p->reason, "no name for its output file under %s", run.outDir);
        finishPort(p, false);
        return;
    }
    startPass(p, run.options.write ? kGangPassWrite : kGangPassVerify);
}

// The pass of p has ended: its verdict, and the verify after a good write.
void endPass(gang_port_t *p) {
    std::fclose(p->out);
    p->out = nullptr;
    gangFailureReason(&p->progress, &p->child, p->reason, sizeof p->reason);
    const bool ok = p->reason[0] == '\0';
    if (ok && p->pass == kGangPassWrite && run.options.verify) {
        if (!run.interrupted) {
            startPass(p, kGangPassVerify);
            return;
        }
        // Written but not verified is not the OK that write,verify promises.
        std::snprintf(p->reason, sizeof p->reason, "interrupted before the verify; the write passed");
        finishPort(p, false, true);
        return;
    }
    finishPort(p, ok);
}

// Reads what the children have said, and ends the passes of those that ended.
void follow() {
    child_process_t *running[kGangMaxPorts];
    int n = 0;
    for (auto &p : ports)
        if (p.used && p.state == kGangRunning) running[n++] = &p.child;
    child_wait_output(running, n, kTickMs);
    for (auto &p : ports) {
        if (!p.used || p.state != kGangRunning) continue;
        char buf[4096];
        int got = 0;
        for (int reads = 0; reads < 64 && (got = child_read(&p.child, buf, sizeof buf)) > 0; ++reads) {
            gangProgressFeed(&p.progress, buf, got);
            std::fwrite(buf, 1, static_cast<size_t>(got), p.out);
        }
        // The files can be followed while the runs go on.
        std::fflush(p.out);
        if (p.child.pipe == -1 && child_reap(&p.child)) endPass(&p);
        if (run.interrupted && p.state == kGangRunning && now() - run.interruptedAt > kStopSeconds) {
            child_kill(&p.child);
        }
    }
}

// True when name is one of the n names.
bool listed(const char (*names)[kGangPathSize], int n, const char *name) {
    for (int i = 0; i < n; ++i)
        if (std::strcmp(names[i], name) == 0) return true;
    return false;
}

// --watch: starts a run on each port that has appeared, and clears the rows
// of those that have gone.
void rescan(bool first) {
    static char names[kGangMaxPorts][kGangPathSize];
    const int n = gangListPorts(run.options.places, run.options.placeCount, names, kGangMaxPorts);
    for (int i = 0; i < n; ++i) {
        bool known = false;
        for (const auto &p : ports) known = known || (p.used && std::strcmp(p.port, names[i]) == 0);
        if (known || listed(run.ignored, run.ignoredCount, names[i])) continue;
        if (first && !run.options.all) {
            if (run.ignoredCount < kGangMaxPorts) std::memcpy(run.ignored[run.ignoredCount++], names[i], kGangPathSize);
            continue;
        }
        for (auto &p : ports) {
            if (!p.used) {
                startPort(&p, names[i]);
                break;
            }
        }
    }
    for (auto &p : ports)
        if (p.used && p.state != kGangRunning && !listed(names, n, p.port)) p.used = false;
    // A port left alone at the start is flashed when it comes back.
    int kept = 0;
    for (int i = 0; i < run.ignoredCount; ++i) {
        if (listed(names, n, run.ignored[i])) std::memmove(run.ignored[kept++], run.ignored[i], kGangPathSize);
    }
    run.ignoredCount = kept;
}

bool anyRunning() {
    for (const auto &p : ports)
        if (p.used && p.state == kGangRunning) return true;
    return false;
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
    fs::create_directories(run.outDir, ec);
    if (!fs::is_directory(run.outDir, ec)) {
        std::fprintf(stderr, "chexflash-gang: %s: cannot make the output folder\n", run.outDir);
        return false;
    }
    return true;
}

// Passes an interrupt on to every run.  Also the last words of a second
// interrupt, which ends the gang at once: the runs got the first from the
// gang, and the second ends them at once too.  Only kill(), which is safe in
// a signal handler.
void interruptRuns() {
    for (gang_port_t &p : ports) {
        if (p.used && p.state == kGangRunning) child_interrupt(&p.child);
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    console_init();
    const int status = gangParseOptions(argc, argv, &run.options);
    if (status >= 0) return status;
    if (std::FILE *image = std::fopen(run.options.fileName, "rb")) {
        std::fclose(image);
    } else {
        std::fprintf(stderr, "chexflash-gang: %s: cannot be read\n", run.options.fileName);
        return 1;
    }
    child_sibling_program("chexflash", run.chexflash, sizeof run.chexflash);
    if (!makeOutDir()) return 1;
    interrupt_install("chexflash-gang");
    interrupt_set_last_words(interruptRuns);
    run.table = console_can_redraw();

    if (run.options.watch) {
        rescan(true);
    } else {
        static char names[kGangMaxPorts][kGangPathSize];
        int n = run.options.placeCount;
        if (run.options.all) {
            n = gangListPorts(nullptr, 0, names, kGangMaxPorts);
            if (n == 0) {
                std::fprintf(stderr, "chexflash-gang: no serial ports found\n");
                return 1;
            }
        }
        for (int i = 0; i < n; ++i) startPort(&ports[i], run.options.all ? names[i] : run.options.places[i]);
    }

    double lastScan = now();
    double lastDraw = -1;
    for (;;) {
        follow();
        if (interrupt_pending() && !run.interrupted) {
            run.interrupted = true;
            run.interruptedAt = now();
            interruptRuns();
        }
        if (run.options.watch && !run.interrupted && now() - lastScan >= kRescanSeconds) {
            rescan(false);
            lastScan = now();
        }
        const bool done = !anyRunning() && (!run.options.watch || run.interrupted);
        // Output comes many times a second from many runs: the table is
        // drawn at most every tick, and once more at the end.
        if (run.table && (done || now() - lastDraw >= kTickMs / 1000.0)) {
            gangDrawTable(ports, kGangMaxPorts, now());
            lastDraw = now();
        }
        if (done) break;
    }
    gangPrintSummary(run.ok, run.failed, run.cut, run.failures, run.listed, run.outDir, run.options.watch);
    if (run.interrupted && !run.options.watch) return interrupt_exit_status();
    return run.failed == 0 ? 0 : 1;
}
