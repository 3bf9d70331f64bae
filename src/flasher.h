// The flasher module: options and run sequence, the page image, and the
// board protocol.
#pragma once

#include <cstdio>

#include "helper.h"
#include "intel_hex.h"

// ---- options and run sequence -------------------------------------------

struct rs232_t {
    int baudrate;       // line speed in bits per second
    const char *port;   // serial device name (borrowed from argv or a literal)
};

extern rs232_t rs232;
extern const char *command;
extern const char *fileName;

// Exit statuses of the run.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int processParam(int argc, char *argv[]);
void usage(const char *bin_name);

// ---- page image ---------------------------------------------------------

constexpr int kPageCount = 512;
constexpr int kFirmwarePages = 504;  // pages 0..503; 504..511 are the bootloader section
constexpr int kLineBufSize = 128;

extern pagebuffer_t allPageBuffer[kPageCount];
extern char linebuf[kLineBufSize];

// Loads a chex stream into allPageBuffer.  Returns the number of lines that
// were rejected because their record checksum was wrong.
int loadChexFile(std::FILE *stream);
void print_hexFile_Statistics();
uint16_t getPageIdx(uint32_t addressB);
