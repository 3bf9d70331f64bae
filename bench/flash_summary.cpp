// The figures of the runs set against the protocol's floor.
#include "flash_summary.h"

#include <algorithm>
#include <cstdio>

#include "bench_stats.h"
#include "flash_floor.h"

namespace {

// The figures of the runs that succeeded, one list each.
struct Good {
    int count = 0;
    std::vector<double> wall, pass, page, cpu, user, sys, slow;
    long out = 0, in = 0;  // of the run with the fewest bytes: the one closest to the model
};

Good successful(const std::vector<Run> &runs) {
    Good g;
    for (const Run &r : runs) {
        if (!r.ok) continue;
        ++g.count;
        g.wall.push_back(r.wallMs);
        g.pass.push_back(r.passMs);
        g.page.push_back(r.pageMs);
        g.cpu.push_back(r.cpuMs());
        g.user.push_back(r.userMs);
        g.sys.push_back(r.sysMs);
        g.slow.push_back(r.slowMs);
        if (g.count == 1 || r.out + r.in < g.out + g.in) {
            g.out = r.out;
            g.in = r.in;
        }
    }
    return g;
}

}  // namespace

// Over a line: the measured time against the line's floor, and the host's
// CPU against the line time of the bytes moved.
void summariseLine(const std::string &cmd, const std::vector<Run> &runs, double baud, double busyMs, double latencyMs,
                   double rttMs) {
    const Floor fl = floorFor(cmd == "write", baud, busyMs, latencyMs);
    const Good g = successful(runs);
    const std::vector<double> &wall = g.wall, &pass = g.pass, &page = g.page, &cpu = g.cpu;
    const long bytes = g.out + g.in;
    const int good = g.count;
    std::printf("\n== %s over a line at %.0f baud, busy %.1f ms, adapter latency %.0f ms: %d of %zu runs succeeded\n",
                cmd.c_str(), baud, busyMs, latencyMs, good, runs.size());
    if (good == 0) return;
    const double w = median(wall), c = median(cpu), lineMs = wireSeconds(bytes, baud) * 1000.0;
    const int pages = cmd == "write" ? kWritePages : kVerifyPages;
    std::printf("  wall time, median         %10.1f ms   (min %.1f, max %.1f)\n", w,
                *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()));
    std::printf("  floor over the line       %10.1f ms\n", fl.lineRunMs);
    // A verify behind an adapter waits for two answers a page, each held by it.
    const double target = cmd == "verify" && latencyMs > 0 ? 1.05 : 1.02;
    std::printf("  measured / floor          %10.4f      (target <= %.2f: %s)\n", w / fl.lineRunMs, target,
                w / fl.lineRunMs <= target ? "met" : "MISSED");
    // Every reply costs a wake-up of the board and one of the host that no
    // line time accounts for; the instant-line round trip measures them.
    const double withRtt = fl.lineRunMs + fl.run.answered * rttMs;
    std::printf("  floor + %d round trips x %.3f ms (pty, measured)  %.1f ms, ratio %.4f\n", fl.run.answered, rttMs,
                withRtt, w / withRtt);
    std::printf("  pass alone, median        %10.1f ms   (floor %.1f ms, ratio %.4f)\n", median(pass), fl.linePassMs,
                median(pass) / fl.linePassMs);
    std::printf("  per page, median          %10.3f ms   (floor %.3f ms)\n", median(page), fl.linePassMs / pages);
    std::printf("  entry and start-up        %10.1f ms   (floor %.1f ms)\n", w - median(pass), fl.lineEntryMs);
    std::printf("  bytes moved               %10ld      (wire log; the protocol model says %ld)\n", bytes,
                fl.run.out + fl.run.in);
    std::printf("  chexflash CPU, median     %10.1f ms\n", c);
    std::printf("  line time of those bytes  %10.1f ms\n", lineMs);
    // The CPU target is set for 115200 baud; at other speeds the share is only reported.
    if (baud == 115200) {
        std::printf("  CPU / line time           %10.2f %%    (target <= 2 %%: %s)\n", 100.0 * c / lineMs,
                    100.0 * c / lineMs <= 2.0 ? "met" : "MISSED");
    } else {
        std::printf("  CPU / line time           %10.2f %%\n", 100.0 * c / lineMs);
    }
}

void summarise(const std::string &cmd, const std::vector<Run> &runs, double rttMs) {
    const Floor fl = floorFor(cmd == "write");
    const Good g = successful(runs);
    const std::vector<double> &wall = g.wall, &pass = g.pass, &page = g.page, &cpu = g.cpu, &user = g.user,
                              &sys = g.sys, &slow = g.slow;
    const long out = g.out, in = g.in;
    const int good = g.count;
    std::printf("\n== %s: %d of %zu runs succeeded%s\n", cmd.c_str(), good, runs.size(),
                good < static_cast<int>(runs.size()) ? " (the failed ones are left out of the figures)" : "");
    if (good == 0) return;
    const double floorMs = fl.run.waitMs();
    const double w = median(wall), c = median(cpu);
    const long bytes = out + in;
    const double wire = wireSeconds(bytes, 115200.0) * 1000.0;
    std::printf("  wall time, median         %10.1f ms   (min %.1f, max %.1f)\n", w,
                *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()));
    std::printf("  floor on a pty            %10.1f ms\n", floorMs);
    std::printf("  measured / floor          %10.4f      (target <= 1.03: %s)\n", w / floorMs,
                w / floorMs <= 1.03 ? "met" : "MISSED");
    std::printf("  pass alone, median        %10.1f ms   (floor %.0f ms", median(pass), fl.pass.waitMs());
    if (fl.pass.waitMs() > 0) std::printf(", ratio %.4f", median(pass) / fl.pass.waitMs());
    std::printf(")\n");
    if (cmd == "write") {
        std::printf("  per page, median          %10.3f ms   (verdict to verdict; floor %d ms)\n", median(page),
                    kReadTimeoutMs);
    } else {
        std::printf("  per page, median          %10.3f ms   (pass / %d)\n", median(page), kVerifyPages);
    }
    if (cmd == "write") {
        // Pages that a stalled machine (scheduler, hypervisor) held up: the
        // part of each page beyond median + 1 ms.
        const double stalls = median(slow);
        std::printf("  of which slow pages       %10.1f ms   (time beyond median + 1 ms, summed)\n", stalls);
        std::printf("  measured / floor, without them %5.4f\n", (w - stalls) / floorMs);
    }
    std::printf("  entry and start-up        %10.1f ms   (floor %.0f ms)\n", w - median(pass), fl.entry.waitMs());
    std::printf("  floor + pty round trips   %10.1f ms   (%d replies x %.3f ms); measured / that %.4f\n",
                floorMs + fl.run.answered * rttMs, fl.run.answered, rttMs, w / (floorMs + fl.run.answered * rttMs));
    std::printf("  chexflash CPU, median     %10.1f ms   (user %.1f, sys %.1f)\n", c, median(user), median(sys));
    // Runs whose bytes differ from the model by whole address commands sent
    // again (3 bytes out, 1 answer back each) retried an unanswered address.
    int equal = 0, retried = 0, other = 0;
    for (const Run &r : runs) {
        if (!r.ok) continue;
        const long extraOut = r.out - fl.run.out, extraIn = r.in - fl.run.in;
        if (extraOut == 0 && extraIn == 0) {
            ++equal;
        } else if (extraOut > 0 && extraOut % 3 == 0 && extraIn == extraOut / 3) {
            ++retried;
        } else {
            ++other;
        }
    }
    std::printf("  bytes host -> board       %10ld      (wire log; the protocol model says %ld)\n", out, fl.run.out);
    std::printf("  bytes board -> host       %10ld      (wire log; the protocol model says %ld)\n", in, fl.run.in);
    std::printf("  runs equal to the model   %10d      (%d more with address commands sent again, %d otherwise%s)\n",
                equal, retried, other, other > 0 ? ": CHECK" : "");
    std::printf("  CPU per byte moved        %10.3f us\n", c * 1000.0 / static_cast<double>(bytes));
    std::printf("  wire time at 115200       %10.1f ms   (10 bits per byte)\n", wire);
    std::printf("  CPU / wire time           %10.2f %%    (target <= 2 %%: %s)\n", 100.0 * c / wire,
                100.0 * c / wire <= 2.0 ? "met" : "MISSED");
}
