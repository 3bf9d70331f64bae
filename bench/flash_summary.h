// The figures of the runs of one command, set against the protocol's floor.
#pragma once

#include <string>
#include <vector>

#include "flash_run.h"

// On a pseudo-terminal: medians, the floor, the pty round trips, the CPU
// against the wire time at 115200, and how the bytes compare with the model.
void summarise(const std::string &cmd, const std::vector<Run> &runs, double rttMs);
// Over a line: the measured time against the line's floor, and the host's
// CPU against the line time of the bytes moved.
void summariseLine(const std::string &cmd, const std::vector<Run> &runs, double baud, double busyMs, double latencyMs,
                   double rttMs);
