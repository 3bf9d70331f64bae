// Whole runs of the loader over the virtual-time line (serial_virtual.h),
// checked against what the board really did: the scenario, the run, and the
// invariants every run must keep.  Shared by the fuzz target and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial_virtual.h"

constexpr int kLineModelMaxPages = 8;

struct line_scenario_t {
    virtual_setup_t port;
    uint32_t speed = 19200;
    bool verify = false;
    // The image: chex text when given, else these pages (32 bytes of data at
    // the start of each, from dataSeed).
    const char *chex = nullptr;
    int pages[kLineModelMaxPages] = {};
    int pageCount = 0;
    uint8_t dataSeed = 0;
    // The flash the board starts from.  Verify: bit i set, the i-th image
    // page (in order) is on the board already.  Write: the image's pages and
    // page 503 hold other data.
    uint32_t holdsMask = 0;
    bool oldFirmware = false;
};

struct line_outcome_t {
    int status = -1;
    std::string out;        // standard output of the run
    std::string err;        // and its standard error
    std::string violation;  // the first invariant broken; empty when none
    double seconds = 0;     // virtual time the run took
};

// Decodes a fuzz input (the layout is in fuzz_line_model.cpp).
void lineScenarioDecode(const uint8_t *data, std::size_t size, line_scenario_t *s);
// Runs the whole run (detection, bootloader entry, the pass, "E") and checks
// it.  With logPath, the run keeps its run record there (--log).
line_outcome_t lineModelRun(const line_scenario_t &s, const char *logPath = nullptr);
// The scenario in boardsim's words, and what crossed the wire in the last run.
std::string lineScenarioText(const line_scenario_t &s);
std::string lineModelWire();
