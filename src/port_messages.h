// What a user is told about the port: why it cannot be used, other programs
// that share it, a slow adapter, and the list of the serial ports present.
#pragma once

#include <cstdio>

// Explanations on standard error after "Unable to open COM port" and
// "Unable to set N baud": the system's reason and what to do about it.
void explainOpenFailure(const char *port);
void explainBaudFailure(const char *port, int baud);
// Why the flood command ended: the port failed a write after `sent` bytes.
void explainFloodFailure(const char *port, unsigned long long sent);
// Those words, for the bytes sent.
inline constexpr char kFloodFailure[] = "the port failed a write: flood ended after %llu bytes";
// One warning line on standard error for a speed no serial line runs at.
void warnIfSpeedTooLow(int baud);
// Warns on standard error, one line each, of other programs that have the
// open port open too: they may take the board's answers.
void warnOtherPortUsers(const char *port);
// Warns once on standard error when the port's USB adapter is known to hold
// the board's answers for 4 ms or more: what it costs and how to lower it.
void warnAdapterLatency(const char *port);
// Prints the serial ports present, one a line led by prefix, as
// "NAME" or "NAME -> DEVICE" for a link; returns how many.
int printSerialPorts(std::FILE *out, const char *prefix);
