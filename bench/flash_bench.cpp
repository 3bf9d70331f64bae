// flash_bench: times whole chexflash runs against the simulated board and
// sets them against the least time the protocol itself allows.
//
//   flash_bench --floor [--speed BAUD] [--line --busy MS [--rx-latency MS]]
//       prints the floor alone: the drains and read time-outs that no
//       implementation can avoid, and the bytes each way.
//   flash_bench --make-flash FILE.bin
//       writes the 128 KiB test image (fixed pseudo-random bytes).
//   flash_bench --chexflash EXE --boardsim EXE --image FULL.chex --flash FULL.bin
//               --dir DIR [--runs N] [--speed BAUD] [--line --busy MS [--rx-latency MS]]
//       measures the pseudo-terminal's round trip, then runs "write" and
//       "verify" until each has succeeded N times, each run against a fresh
//       boardsim that starts in TARVELIN, and prints medians, ratios and the
//       host's cost per byte.  With --line the board sits behind a simulated
//       line at BAUD and takes MS to erase or program a page; the floor is
//       then the line's (see flash_floor.cpp).  With --rx-latency a USB adapter
//       at the host's end holds every answer until its latency timer runs
//       out, and the floor waits for that too.
//
// Wall and CPU time belong to the chexflash process alone; the pass is timed
// from the moments its output reaches the pipe; the bytes come from
// boardsim's wire log and are checked against the protocol's floor
// (flash_floor.h).  Every run has a time bound (flash_run.h).
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_floor.h"
#include "flash_run.h"
#include "flash_summary.h"
#include "machine_cost.h"

namespace {

// A full flash image (128 KiB) of fixed pseudo-random bytes, the same on
// every machine, so that every page is present and no page is blank.
int makeFlash(const char *path) {
    std::vector<unsigned char> bytes(kPageCount * 256);
    uint32_t x = 0x2545F491u;
    for (unsigned char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        die(std::string("cannot write ") + path);
    return 0;
}

std::string arg(int argc, char **argv, const char *name, const char *fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    if (fallback == nullptr) die(std::string("missing ") + name);
    return fallback;
}

}  // namespace

int main(int argc, char **argv) {
    const double baud = std::atof(arg(argc, argv, "--speed", "115200").c_str());
    if (baud <= 0) die("bad --speed");
    bool line = false;
    for (int i = 1; i < argc; ++i) line = line || std::strcmp(argv[i], "--line") == 0;
    const double busyMs = std::atof(arg(argc, argv, "--busy", "0").c_str());
    const double latencyMs = std::atof(arg(argc, argv, "--rx-latency", "0").c_str());
    const auto floor = [&] { line ? printLineFloor(baud, busyMs, latencyMs) : printFloor(baud); };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--floor") == 0) {
            floor();
            return 0;
        }
        if (std::strcmp(argv[i], "--make-flash") == 0 && i + 1 < argc) return makeFlash(argv[i + 1]);
    }
    const std::string chexflash = arg(argc, argv, "--chexflash", nullptr);
    const std::string boardsim = arg(argc, argv, "--boardsim", nullptr);
    const std::string image = arg(argc, argv, "--image", nullptr);
    const std::string flash = arg(argc, argv, "--flash", nullptr);
    const std::string dir = arg(argc, argv, "--dir", nullptr);
    const int runs = std::atoi(arg(argc, argv, "--runs", "5").c_str());
    if (runs < 1) die("bad --runs");
    std::vector<std::string> lineArgs;
    if (line) {
        lineArgs = {"--line", "--busy", arg(argc, argv, "--busy", "0")};
        if (latencyMs > 0) lineArgs.insert(lineArgs.end(), {"--rx-latency", arg(argc, argv, "--rx-latency", "0")});
    }
    signal(SIGPIPE, SIG_IGN);

    double rtt = 0;
    floor();
    {
        double late50, late99, lateMax;
        timerLateness(&late50, &late99, &lateMax);
        std::printf("\nMachine: load average %s; 1 ms sleeps end late by %.3f ms (median), %.3f (p99), %.3f (worst)\n",
                    loadAverage().c_str(), late50, late99, lateMax);
        // The link's own cost is measured on an instant line, whatever the runs use.
        const LinkCost link = measureLink(boardsim, dir, static_cast<long>(baud));
        rtt = link.rttMs;
        std::printf(
            "pty round trip, address command and answer: %.3f ms median, %.3f ms p90; host CPU %.1f us"
            " (%d answers came after the read time-out)\n",
            link.rttMs, link.rttP90Ms, link.exchangeCpuUs, link.missed);
        std::printf("host CPU per byte sent through the link (one write() each): %.3f us\n", link.byteCpuUs);
        double startWall = 0, startCpu = 0;
        measureStartUp(chexflash, image, dir, &startWall, &startCpu);
        std::printf("chexflash start-up and image load: %.1f ms wall, %.1f ms CPU\n", startWall, startCpu);
    }

    // Runs go on until `runs` have succeeded: a machine that stalls the board
    // beyond the read time-out makes a run fail (the protocol allows no
    // more), and such a run says nothing about chexflash.  At most 3 x runs.
    std::vector<Run> all[2];
    const char *cmds[2] = {"write", "verify"};
    for (int k = 0; k < 2; ++k) {
        std::printf("\n");
        int good = 0;
        for (int i = 1; good < runs && i <= 3 * runs; ++i) {
            const Run r =
                runOnce(chexflash, boardsim, image, flash, dir, cmds[k], i, static_cast<long>(baud), lineArgs);
            std::printf(
                "%-6s run %2d: wall %9.1f ms  pass %9.1f ms  page %7.3f ms  slow %6.1f ms  cpu %6.1f ms"
                "  out %6ld  in %5ld  %s\n",
                cmds[k], i, r.wallMs, r.passMs, r.pageMs, r.slowMs, r.cpuMs(), r.out, r.in,
                r.ok ? "ok" : ("FAILED: " + r.why).c_str());
            std::fflush(stdout);
            all[k].push_back(r);
            if (r.ok) ++good;
        }
    }
    for (int k = 0; k < 2; ++k) {
        if (line) {
            summariseLine(cmds[k], all[k], baud, busyMs, latencyMs, rtt);
        } else {
            summarise(cmds[k], all[k], rtt);
        }
    }
    std::printf("\nMachine afterwards: load average %s\n", loadAverage().c_str());
    return 0;
}
