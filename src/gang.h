// chexflash-gang: many boards at once, one chexflash process per port.
#pragma once

#include <cstdio>

#include "platform/child_process.h"

// ---- options ------------------------------------------------------------------

constexpr int kGangMaxPorts = 128;  // ports of one run, rows of the table
constexpr int kGangPathSize = 512;

enum gang_pass_t { kGangPassNone = 0, kGangPassWrite = 1, kGangPassVerify = 2 };

struct gang_options_t {
    bool write = false;   // -c write or write,verify
    bool verify = false;  // -c verify or write,verify
    const char *command = nullptr;
    const char *fileName = nullptr;
    const char *speed = "19200";
    const char *logFile = nullptr;  // --log, passed on to every chexflash
    const char *outDir = nullptr;   // --out
    bool all = false;
    bool watch = false;
    const char *places[kGangMaxPorts];  // ports, or with --watch directories and globs
    int placeCount = 0;
};

// Fills o from argv; returns -1 to go on, or the exit status when the run
// ends here (--help, --version, a usage error, with its message printed).
int gangParseOptions(int argc, char *argv[], gang_options_t *o);

// ---- what a chexflash run says ----------------------------------------------------

constexpr int kGangListedFailures = 8;

// What the scanner has learned from one chexflash's output.
struct gang_progress_t {
    int pass = kGangPassNone;
    int firmwarePages = -1;  // from the image listing; -1 until seen
    int bootloaderPages = -1;
    int pagesDone = 0;  // page numbers printed in the pass
    int lastPage = -1;
    char serialHex[25] = "";   // the 12 bytes, two hex digits each
    char serialText[13] = "";  // the printable text of them, when all are
    int failedPages[kGangListedFailures] = {};
    int failedCount = 0;
    char firstVerdict[24] = "";  // the verdict of the first page not written
    int checksumErrors = -1;     // "Number of failed checksum"; -1 until seen
    bool fileUnreadable = false, imageRefused = false, portUnopened = false, portInUse = false, speedRefused = false,
         boardUnknown = false, bootloaderFailed = false, outOfSync = false, eraseUnconfirmed = false,
         interrupted = false;
    int interruptedPage = -1;
    char interruptedWhere[96] = "";  // chexflash's own words: "after the write pass, 4 of 4 pages sent"
    // the scanner's own state
    char line[256] = "";
    int lineLen = 0;
    int listing = 0;  // 1: firmware page list line next, 2: bootloader
    int listed = 0;   // page numbers on the list line so far
    bool lastWasDigit = false;
    bool serialTextNext = false;
    bool inPass = false;
    int pageState = 0;
    int number = 0;
    char verdict[24] = "";
    int verdictLen = 0;
};

void gangProgressInit(gang_progress_t *p);
void gangProgressFeed(gang_progress_t *p, const char *data, int n);
// Pages the pass has to do, -1 while unknown.
int gangPagesToDo(const gang_progress_t *p);
// The serial number to show: the text when it is printable, otherwise hex.
const char *gangSerial(const gang_progress_t *p);
// Why a pass that ended with this child failed, in a few words; empty when
// it succeeded.
void gangFailureReason(const gang_progress_t *p, const child_process_t *c, char *out, int size);

// ---- one port -----------------------------------------------------------------------

enum gang_state_t { kGangWaiting, kGangRunning, kGangOk, kGangFailed };

struct gang_port_t {
    bool used = false;
    char port[kGangPathSize] = "";
    char fileBase[kGangPathSize] = "";  // output files: <fileBase>.<pass>.txt
    int state = kGangWaiting;
    int pass = kGangPassNone;
    double started = 0, ended = 0;  // seconds on the gang's clock
    gang_progress_t progress;
    child_process_t child;
    std::FILE *out = nullptr;
    char reason[kGangPathSize + 100] = "";
};

// ---- display ------------------------------------------------------------------------

// One port as a row of the table (withBar) or as the line printed when it is done.
void gangFormatRow(const gang_port_t *p, int portWidth, double now, bool withBar, char *out, int size);
// Redraws the table in place over the one drawn before.
void gangDrawTable(const gang_port_t *ports, int n, double now);
// The line of a port that has finished, on output that is not a terminal.
void gangPrintDone(const gang_port_t *p, double now);
// The line that names a failed port in the summary.
void gangFormatFailure(const gang_port_t *p, char *out, int size);
// The totals and the failures, after the run; failures holds the lines of
// gangFormatFailure.
void gangPrintSummary(int ok, int failed, int cut, const char (*failures)[256], int listed, const char *outDir,
                      bool watch);

// ---- ports ---------------------------------------------------------------------------

// Every port to watch now: the entries of the directories and the matches of
// the globs among places, or the system's serial ports when there are none.
// Returns how many were stored.
int gangListPorts(const char *const *places, int placeCount, char (*names)[kGangPathSize], int max);
// True when pattern (with * and ?) matches the whole of name.
bool gangWildcardMatch(const char *pattern, const char *name);
// A file name base under dir for the port's output files, not used yet;
// false when none fits in size.
bool gangOutputBase(const char *dir, const char *port, char *out, int size);
