// Wire log: every byte on the line, one line of hex per direction change.
//
//   > 2E 53 2E          bytes from the host to the board
//   < 4F 52 56 41 ...   bytes from the board to the host
//
// A new line starts whenever the direction changes and after 32 bytes in
// one direction; continuation lines repeat the direction mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kWireLogBytesPerLine = 32;

struct wire_log_t {
    FILE *f;
    char dir;       // 0 before the first byte, '>' or '<'
    size_t inLine;  // bytes on the current line
};

// A log that writes nowhere when f is null.
void wireLogInit(wire_log_t *log, FILE *f);
void wireLogBytes(wire_log_t *log, char dir, const uint8_t *data, size_t n);
// Flushes what was logged so far (the last line may still grow).
void wireLogFlush(wire_log_t *log);
// Ends the current line and flushes; call before closing the file.
void wireLogEnd(wire_log_t *log);
