// chexflash-gang: many boards at once, one chexflash process per port.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/child_process.h"

// ---- options ------------------------------------------------------------------

constexpr int kGangMaxPorts = 128;  // ports of one run, rows of the table
constexpr int kGangPathSize = 512;
constexpr int kGangMaxMeta = 16;
constexpr int kGangMaxRetries = 9;

enum gang_pass_t { kGangPassNone = 0, kGangPassWrite = 1, kGangPassVerify = 2 };

struct gang_options_t {
    bool write = false;   // -c write or write,verify
    bool verify = false;  // -c verify or write,verify
    const char *command = nullptr;
    const char *fileName = nullptr;
    const char *speed = "19200";
    const char *logFile = nullptr;  // --log, passed on to every chexflash
    const char *outDir = nullptr;   // --out
    const char *expectSha256 = nullptr;
    int retries = 0;       // --retries: further tries of a failed board
    double timeLimit = 0;  // --time-limit: seconds a run may take; 0: worked out from the image
    bool all = false;
    bool watch = false;
    const char *places[kGangMaxPorts];  // ports, or with --watch directories and globs
    int placeCount = 0;
    const char *meta[kGangMaxMeta];  // --meta KEY=VALUE, as given
    int metaCount = 0;
};

// Fills o from argv; returns -1 to go on, or the exit status when the run
// ends here (--help, --version, a usage error, with its message printed).
int gangParseOptions(int argc, char *argv[], gang_options_t *o);

// ---- the image of the session ----------------------------------------------------

struct gang_image_t {
    const char *given = nullptr;    // the path as given
    char copy[kGangPathSize] = "";  // the session's own copy, which every run is given
    char sha256[65] = "";
    int firmwarePages = 0;    // pages 0 to 503 that it holds
    int bootloaderPages = 0;  // pages 504 to 511
    long long size = 0;
    long long givenStamp = 0;  // the given file's size and time when it was copied
};

// Reads the image once, checks that it loads whole and holds firmware pages
// (and has the expected SHA-256, when one is given), and keeps a copy of its
// bytes in dir.  False, with the reason in why, when the session cannot
// flash it.
bool gangImageLoad(gang_image_t *img, const char *path, const char *dir, const char *expectSha256, char *why,
                   int whySize);
// True when the file the image was copied from is no longer as it was.
bool gangImageChanged(const gang_image_t *img);

// ---- what a chexflash run says on its event stream --------------------------------

constexpr int kGangListedFailures = 8;

// What one run has reported so far, one event line at a time.
struct gang_events_t {
    bool started = false;
    bool imageSeen = false, imageWhole = false;
    char imageSha256[65] = "";
    int firmwarePages = -1;
    int portOpened = -1;  // -1 not yet said, 0 not opened, 1 opened
    char state[12] = "";  // the board's mode: BOOT, TARVELIN, MAN, M168, UNKNOWN
    char serialHex[40] = "";
    char serialText[40] = "";  // empty when the board sent none, or not printable
    int bootloader = -1;       // -1 not yet, 0 not entered, 1 entered
    int erase = -1;            // -1 not yet, 0 not confirmed, 1 confirmed
    int pass = kGangPassNone;
    int total = -1;  // pages of the pass, -1 before it
    int done = 0;    // pages the pass has handled
    int good = 0;    // of which written, or verified
    int failedPages[kGangListedFailures] = {};
    int failedCount = 0;
    char firstFailure[48] = "";  // the verdict of the first page that failed
    char note[160] = "";         // the last note on the board's timing
    bool ended = false;
    int exitStatus = -1;
    bool ok = false;
    char reason[256] = "";
    // from the run record of the end
    bool hasRecord = false;
    int pagesWritten = -1, pagesVerified = -1;
    char recordSha256[65] = "";
    bool interrupted = false;
    int unreadLines = 0;  // lines that were no event this reader knows
};

void gangEventsInit(gang_events_t *e);
// One line of the stream, without its line end.
void gangEventLine(gang_events_t *e, const char *line, int len);

// The events file of one run, followed as it grows.
struct gang_event_file_t {
    std::FILE *file = nullptr;
    long long offset = 0;  // where the first line not yet read begins
};
bool gangEventFileOpen(gang_event_file_t *f, const char *path);
// Reads the lines appended since the last call and feeds them to e.
void gangEventFilePoll(gang_event_file_t *f, gang_events_t *e);
void gangEventFileClose(gang_event_file_t *f);

// ---- one port -----------------------------------------------------------------------

enum gang_state_t { kGangWaiting, kGangRunning, kGangOk, kGangFailed };

constexpr int kGangMaxRuns = 2 * (kGangMaxRetries + 1);

// One chexflash run of a board.
struct gang_run_t {
    int pass = kGangPassNone;
    int attempt = 1;                       // 1 for the first try of the board, 2 for the first retry, ...
    char output[kGangPathSize + 32] = "";  // what it printed
    char events[kGangPathSize + 32] = "";  // its event stream
    int exitStatus = -1;
    int signal = 0;
    bool killed = false;   // ended by force
    bool bounded = false;  // stopped for taking longer than its bound
    double started = 0, ended = 0;
};

struct gang_port_t {
    bool used = false;
    char port[kGangPathSize] = "";
    char fileBase[kGangPathSize] = "";  // output files: <fileBase>.<pass>.txt
    int state = kGangWaiting;
    int pass = kGangPassNone;
    int attempt = 1;
    double started = 0, ended = 0;  // seconds on the gang's clock
    long long startedUtcMs = 0;     // the board's start, for its record
    gang_events_t events;           // of the current run
    gang_event_file_t eventFile;
    child_process_t child;
    std::FILE *out = nullptr;
    double bound = 0;       // the current run is stopped after this many seconds
    double stopAsked = -1;  // when it was asked to stop; -1 not asked
    bool cut = false;       // ended by an interrupt, not by its board
    bool gone = false;      // --watch: its port went away
    gang_run_t runs[kGangMaxRuns];
    int runCount = 0;
    // kept across the runs of a board
    char serialHex[40] = "";
    char serialText[40] = "";
    char boardState[12] = "";
    char reason[kGangPathSize + 100] = "";
};

// What the board is called on screen: its serial number as text when it
// sent printable text, else in hex.
const char *gangBoardName(const gang_port_t *p);
// Why the run that just ended failed, in words for an operator; empty when it
// did what was asked of it: every page of the image written (or verified).
void gangRunVerdict(const gang_events_t *e, const gang_run_t *run, const gang_image_t *img, char *out, int size);
// The seconds a run of pages pages at speed may take before it is stopped.
double gangRunBound(int pages, int speed);

// ---- display ------------------------------------------------------------------------

struct gang_totals_t {
    int ok = 0, failed = 0, cut = 0, running = 0;
};

// What the screen shows besides the ports.
struct gang_screen_t {
    const gang_image_t *image = nullptr;
    const char *command = "";
    int speed = 0;
    gang_totals_t totals;
    bool watch = false;
    bool waiting = false;        // --watch: no board on any port now
    const char *watching = "";   // --watch: where it looks
    const char *leftAlone = "";  // --watch: ports present at the start, left alone
    const char *notice = "";     // one line of news (the image file changed)
    bool done = false;           // the last drawing
    int reserve = 0;             // lines kept free below it (for the summary)
    bool colour = false;
    int columns = 80, rows = 24;  // the terminal's size
};

// The table, or with more boards than rows a grid of tiles, as lines of at
// most columns - 1 characters (plus colour controls), into out; returns how
// many lines.
int gangLayout(const gang_port_t *ports, int n, double now, const gang_screen_t *s, char (*out)[1024], int maxLines);
// Redraws the screen in place over what was drawn before; clear: start from a
// cleared screen (after a resize).
void gangDrawScreen(const gang_port_t *ports, int n, double now, const gang_screen_t *s, bool clear);
// The line of a port that has finished, on output that is not a terminal.
void gangPrintDone(const gang_port_t *p, double now);
// The line that names a failed port in the summary.
void gangFormatFailure(const gang_port_t *p, char *out, int size);
// The name shortened from the left to width characters, so that its end,
// which tells ports apart, shows.
void gangShortName(const char *name, int width, char *out, int size);
// The totals and, with listFailures, the failures, after the run; failures
// holds the lines of gangFormatFailure.  (On a terminal the last screen has
// listed them.)
void gangPrintSummary(const gang_totals_t *t, const char (*failures)[256], int listed, const char *outDir, bool watch,
                      bool listFailures);

// ---- records --------------------------------------------------------------------------

struct gang_session_t {
    char id[48] = "";
    char host[128] = "";
    const gang_options_t *options = nullptr;
    const gang_image_t *image = nullptr;
    char outDir[kGangPathSize] = "";
    long long startedUtcMs = 0;
};

void gangSessionInit(gang_session_t *s, const gang_options_t *o, const gang_image_t *img, const char *outDir);
// Appends the board's record to boards.jsonl in the output folder; false when
// it could not be written whole (why says why).
bool gangWriteBoardRecord(const gang_session_t *s, const gang_port_t *p, char *why, int whySize);
// summary.json and summary.csv in the output folder, from boards.jsonl.
bool gangWriteSummary(const gang_session_t *s, const gang_totals_t *t, char *why, int whySize);
// Milliseconds since 1970 on the system's clock.
long long gangUtcMs();

// ---- ports ---------------------------------------------------------------------------

// Every port to watch now: the entries of the directories and the matches of
// the globs among places, or the system's serial ports when there are none
// (without the built-in ones unless withBuiltin).  Returns how many were stored.
int gangListPorts(const char *const *places, int placeCount, char (*names)[kGangPathSize], int max,
                  bool withBuiltin = true);
// A port of the machine itself (/dev/ttyS*), not one of a USB adapter.
bool gangBuiltinPort(const char *name);
// What the port is, whatever it is called: links followed, COM names in one
// case.  Two names of one port give the same identity.
void gangPortIdentity(const char *port, char *out, int size);
// True when pattern (with * and ?) matches the whole of name.
bool gangWildcardMatch(const char *pattern, const char *name);
// A file name base under dir for the port's output files, not used yet;
// false when none fits in size.
bool gangOutputBase(const char *dir, const char *port, char *out, int size);
