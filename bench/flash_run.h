// Whole chexflash runs against a fresh simulated board, timed: the programs
// run through the test support's process runner, so every run has a bound.
#pragma once

#include <string>
#include <vector>

#include "boardsim_process.h"

// The figures of one timed run.
struct Run {
    bool ok = false;
    std::string why;
    int exitCode = -1;
    double wallMs = 0, userMs = 0, sysMs = 0;
    double passMs = 0;     // from the pass's first output to its last
    double pageMs = 0;     // median time from one page's verdict to the next (write)
    double slowMs = 0;     // time the pages took beyond median + 1 ms (write): machine stalls
    long out = 0, in = 0;  // bytes from the wire log
    double cpuMs() const { return userMs + sysMs; }
};

// Says what went wrong, stops the board that runs and ends the bench.
[[noreturn]] void die(const std::string &what);

// A fresh simulated board in `mode` on DIR/line that leaves after "E", its
// flash from flashIn and its wire logged to log (each when not empty), with
// boardsim's line options lineArgs (none: an instant line); returns once its
// line is ready, or ends the bench.
Boardsim startBoard(const std::string &boardsim, const std::string &dir, const std::string &mode,
                    const std::string &flashIn, const std::string &log, const std::vector<std::string> &lineArgs = {});
// Waits up to ms for the board to leave after "E", then stops it.
void reapBoard(Boardsim &board, int ms);

// One "write" or "verify" run of chexflash against a fresh board starting in
// TARVELIN over the line lineArgs give; its output, errors and wire log are
// kept in DIR as <cmd>-<index>.*.
Run runOnce(const std::string &chexflash, const std::string &boardsim, const std::string &image,
            const std::string &flash, const std::string &dir, const std::string &cmd, int index, long baud,
            const std::vector<std::string> &lineArgs);

// chexflash up to the point where it opens the port: start-up and loading
// the image, which every run pays before it talks to the board (medians).
void measureStartUp(const std::string &chexflash, const std::string &image, const std::string &dir, double *wallMs,
                    double *cpuMs);
