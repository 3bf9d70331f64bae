#include "wire_log.h"

void wire_log_init(wire_log* log, FILE* f) {
  log->f = f;
  log->dir = 0;
  log->in_line = 0;
}

void wire_log_bytes(wire_log* log, char dir, const uint8_t* data, size_t n) {
  if (!log->f) return;
  for (size_t i = 0; i < n; i++) {
    if (log->dir != dir || log->in_line == WIRE_LOG_BYTES_PER_LINE) {
      if (log->in_line > 0) std::fputc('\n', log->f);
      std::fputc(dir, log->f);
      log->dir = dir;
      log->in_line = 0;
    }
    std::fprintf(log->f, " %02X", data[i]);
    log->in_line++;
  }
}

void wire_log_flush(wire_log* log) {
  if (log->f) std::fflush(log->f);
}

void wire_log_end(wire_log* log) {
  if (!log->f) return;
  if (log->in_line > 0) std::fputc('\n', log->f);
  log->in_line = 0;
  log->dir = 0;
  std::fflush(log->f);
}
