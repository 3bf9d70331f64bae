/*
 * Writes bytes as hex lines tagged with their direction, keeping the direction and the count on
 * the current line in the log so that later calls continue or break that line; wireLogEnd closes
 * it.
 */
#include "wire_log.h"

void wireLogInit(wire_log_t *log, FILE *f) {
    log->f = f;
    log->dir = 0;
    log->inLine = 0;
}

void wireLogBytes(wire_log_t *log, char dir, const uint8_t *data, size_t n) {
    if (!log->f) return;
    for (size_t i = 0; i < n; i++) {
        // A dir of 0 after init never matches, so the first byte always opens a line.
        if (log->dir != dir || log->inLine == kWireLogBytesPerLine) {
            if (log->inLine > 0) std::fputc('\n', log->f);
            std::fputc(dir, log->f);
            log->dir = dir;
            log->inLine = 0;
        }
        std::fprintf(log->f, " %02X", data[i]);
        log->inLine++;
    }
}

void wireLogFlush(wire_log_t *log) {
    if (log->f) std::fflush(log->f);
}

void wireLogEnd(wire_log_t *log) {
    if (!log->f) return;
    if (log->inLine > 0) std::fputc('\n', log->f);
    log->inLine = 0;
    log->dir = 0;
    std::fflush(log->f);
}
