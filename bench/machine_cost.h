// What the machine itself costs, set beside the runs: the serial link's round
// trip and CPU per byte, how late its timers wake, its load.
#pragma once

#include <string>

struct LinkCost {
    double rttMs = 0, rttP90Ms = 0;  // address command and its answer: wall time
    double exchangeCpuUs = 0;        // ... and the host's CPU for it
    double byteCpuUs = 0;            // CPU for one byte sent, one write() per byte
    int missed = 0;                  // answers that came after the read time-out
};

// Through the serial link (the same code as chexflash) against the simulated
// bootloader: the round trip of an address command and its one-byte answer,
// which every awaited reply costs on a pty even when the board answers at
// once; and the host's CPU for a byte sent, which is one write() per byte.
LinkCost measureLink(const std::string &boardsim, const std::string &dir, long baud);
// Lateness of 1 ms sleeps on this machine: shows how noisy its timers are.
void timerLateness(double *p50, double *p99, double *worst);
std::string loadAverage();
