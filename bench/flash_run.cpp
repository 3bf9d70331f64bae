// Timed chexflash runs against the simulated board.  Wall and CPU time belong
// to the chexflash process alone; the pass is timed from the moments its
// output reaches the pipe; the bytes come from boardsim's wire log.
#include "flash_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench_stats.h"
#include "flash_floor.h"
#include "process.h"

namespace {

// A whole run at the slowest line the bench is run with takes a few minutes;
// a run still going after this has hung.
constexpr int kRunBoundMs = 15 * 60 * 1000;
// How long startBoardsim waits for boardsim's line to be ready before the bench gives up.
constexpr int kBoardReadyMs = 5000;

// Global so that die can stop it; reapBoard clears its pid once that board has gone.
Boardsim g_board;  // the simulated board that runs now, stopped on the way out

// Time of the piece of output that holds the byte at offset.
double timeAt(const std::vector<OutputPiece> &pieces, size_t offset) {
    // Takes the time of the last piece starting at or before offset, and 0 if offset precedes
    // every piece; with pieces at offsets 0 (1.0 s) and 100 (1.5 s), offset 150 gives 1500 ms.
    double t = 0;
    for (const OutputPiece &p : pieces) {
        if (p.offset > offset) break;
        t = p.seconds * 1000.0;
    }
    return t;
}

std::vector<size_t> findAll(const std::string &s, const std::string &what) {
    std::vector<size_t> at;
    // Searching again from p + 1 also finds overlapping matches.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) at.push_back(p);
    return at;
}

bool countWire(const std::string &path, long *out, long *in) {
    std::ifstream f(path);
    if (!f) return false;
    *out = *in = 0;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        // "> 41 42" has size 7, giving (7 - 1) / 3 = 2 bytes; lines with any other mark count
        // nothing.
        const long n = static_cast<long>((line.size() - 1) / 3);  // a mark, then " XX" per byte
        if (line[0] == '>') *out += n;
        if (line[0] == '<') *in += n;
    }
    return true;
}

}  // namespace

void die(const std::string &what) {
    std::fprintf(stderr, "flash_bench: %s\n", what.c_str());
    // Stops the running board first, so that no boardsim outlives the bench.
    stopBoardsim(g_board);
    std::exit(1);
}

Boardsim startBoard(const std::string &boardsim, const std::string &dir, const std::string &mode,
                    const std::string &flashIn, const std::string &log, const std::vector<std::string> &lineArgs) {
    // --exit-on-end lets the board leave after "E", which reapBoard waits for.
    std::vector<std::string> args = {"--mode", mode, "--exit-on-end"};
    if (!flashIn.empty()) args.insert(args.end(), {"--flash-in", flashIn});
    if (!log.empty()) args.insert(args.end(), {"--log", log});
    args.insert(args.end(), lineArgs.begin(), lineArgs.end());
    g_board = startBoardsim(boardsim, dir + "/line", args, kBoardReadyMs, dir + "/boardsim.err");
    if (g_board.pid < 0) die("boardsim did not get ready (see " + dir + "/boardsim.err)");
    return g_board;
}

void reapBoard(Boardsim &board, int ms) {
    const pid_t pid = board.pid;
    if (waitBoardsim(board, ms) < 0) stopBoardsim(board);
    // Cleared only if the global still names this board, so die never stops a board that has
    // already been reaped.
    if (g_board.pid == pid) g_board.pid = -1;
}

Run runOnce(const std::string &chexflash, const std::string &boardsim, const std::string &image,
            const std::string &flash, const std::string &dir, const std::string &cmd, int index, long baud,
            const std::vector<std::string> &lineArgs) {
    const std::string tag = dir + "/" + cmd + "-" + std::to_string(index);
    // Only verify gives the board a flash image to start from, so its checksums can match.
    Boardsim board = startBoard(boardsim, dir, "tarvelin", cmd == "verify" ? flash : "", tag + ".wire", lineArgs);

    Run r;
    const RunResult p =
        runProcess({chexflash, "-c", cmd, "-f", image, "-p", board.link, "-s", std::to_string(baud)}, kRunBoundMs);
    r.wallMs = p.seconds * 1000.0;
    r.userMs = p.userSeconds * 1000.0;
    r.sysMs = p.systemSeconds * 1000.0;
    r.exitCode = p.status;
    reapBoard(board, 2000);

    const std::string &output = p.out;
    std::ofstream(tag + ".out") << output;
    std::ofstream(tag + ".err") << p.err;
    if (!countWire(tag + ".wire", &r.out, &r.in)) r.why = "no wire log";

    const auto oks = findAll(output, "(OK)");
    const std::vector<OutputPiece> &pieces = p.outPieces;
    if (cmd == "write") {
        const size_t begin = output.find("Erase page 503");
        // The pass runs from the piece holding "Erase page 503" to the piece holding the last
        // "(OK)".
        if (begin != std::string::npos && !oks.empty()) r.passMs = timeAt(pieces, oks.back()) - timeAt(pieces, begin);
        std::vector<double> periods;
        // n verdicts give n - 1 periods.
        for (size_t i = 1; i < oks.size(); ++i) periods.push_back(timeAt(pieces, oks[i]) - timeAt(pieces, oks[i - 1]));
        r.pageMs = median(periods);
        // Sums each period's excess over median + 1 ms; with a median of 4.0 ms, a period of 7.5
        // ms adds 2.5 ms.
        for (double t : periods) r.slowMs += std::max(0.0, t - (r.pageMs + 1.0));
        // A complete write prints one "(OK)" per firmware page.
        if (oks.size() != static_cast<size_t>(kWritePages)) r.why = std::to_string(oks.size()) + " pages (OK)";
    } else {
        const size_t begin = output.find("Verify Flash:");
        const size_t end = output.find("Number of failed checksum");
        if (begin != std::string::npos && end != std::string::npos)
            r.passMs = timeAt(pieces, end) - timeAt(pieces, begin);
        // A mean over all pages, unlike the write's median.
        r.pageMs = r.passMs / kVerifyPages;
        if (output.find("Number of failed checksum: 0") == std::string::npos) r.why = "checksum failures";
    }
    // A time-out replaces any earlier reason, and a non-zero exit status goes in front of whatever
    // reason remains.
    if (p.timedOut) r.why = "still running after " + std::to_string(kRunBoundMs / 1000) + " s, stopped";
    if (r.exitCode != 0) r.why = "exit status " + std::to_string(r.exitCode) + (r.why.empty() ? "" : ", " + r.why);
    r.ok = r.why.empty();
    return r;
}

void measureStartUp(const std::string &chexflash, const std::string &image, const std::string &dir, double *wallMs,
                    double *cpuMs) {
    constexpr int kStartUpBoundMs = 10000;
    std::vector<double> wall, cpu;
    for (int i = 0; i < 7; ++i) {
        const RunResult p =
            runProcess({chexflash, "-c", "verify", "-f", image, "-p", dir + "/no-such-port"}, kStartUpBoundMs);
        if (p.timedOut) die("chexflash did not give up on a missing port");
        wall.push_back(p.seconds * 1000.0);
        cpu.push_back((p.userSeconds + p.systemSeconds) * 1000.0);
    }
    *wallMs = median(wall);
    *cpuMs = median(cpu);
}
