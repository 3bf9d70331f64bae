// The least time the protocol itself allows a run: the drains and read
// time-outs that no implementation can avoid, the bytes each way, and over a
// line of finite speed the time those bytes take.
#pragma once

#include <vector>

#include "board_layout.h"
#include "flasher_device.h"
#include "interface.h"

// One exchange of the run: a command, the reply the host reads, the drain after.
struct Exchange {
    int out;            // bytes host -> board
    int asked;          // bytes the host asks for (0: no read)
    int answered;       // bytes the board sends back
    int drainMs;        // EmptyInput passes of 1 ms after it
    bool busy = false;  // the board erases or programs a page before it answers
};

// A read that gets fewer bytes than it asked for ends with one read time-out.
constexpr int kReadTimeoutMs = static_cast<int>(kReadWindowMs);

constexpr int kWritePages = kFirmwarePages;  // pages 0..503
constexpr int kVerifyPages = kPageCount;     // all pages, the bootloader section included

struct Cost {
    double drainMs = 0;
    int timeouts = 0;
    long out = 0;
    long in = 0;
    int answered = 0;  // exchanges that wait for a reply that comes
    double waitMs() const { return drainMs + timeouts * kReadTimeoutMs; }
    Cost &operator+=(const Cost &o);
};

struct Floor {
    Cost entry, pass, run;
    double lineEntryMs = 0, linePassMs = 0, lineRunMs = 0;  // over a line (lineFloorMs)
    int busyPages = 0;
};

// The floor of a write (or verify) run from TARVELIN; with baud > 0 also
// over a line at baud whose board is busy busyMs per erase or page write,
// behind an adapter holding answers latencyMs (0: none).
Floor floorFor(bool write, double baud = 0, double busyMs = 0, double latencyMs = 0);
// Seconds the bytes take on a real line: 10 bits each (start, 8 data, stop).
double wireSeconds(long bytes, double baud);

void printFloor(double baud);
void printLineFloor(double baud, double busyMs, double latencyMs);
