// The flasher module: options and run sequence, the page image, and the
// board protocol.
#pragma once

#include <cstdio>

#include "board_layout.h"
#include "helper.h"
#include "intel_hex.h"
#include "link_timing.h"
#include "page_image.h"
#include "port_messages.h"
#include "run_record.h"
#include "speed.h"

// ---- options and run sequence -------------------------------------------

struct rs232_t {
    int baudrate;      // line speed in bits per second
    const char *port;  // serial device name (borrowed from argv or a literal)
};

extern rs232_t rs232;
extern const char *command;
extern const char *fileName;

int processParam(int argc, char *argv[]);
void usage(const char *bin_name);

// ---- page image ---------------------------------------------------------

// Loads a chex stream into allPageBuffer.  Returns the number of lines that
// were rejected because their record checksum was wrong; *faults, when
// given, gets every count.  An interrupt from the user ends the run here.
int loadChexFile(std::FILE *stream, chex_faults_t *faults = nullptr);
// The image as loaded: faults found (all zero when no file was loaded).
extern chex_faults_t imageFaults;
void print_hexFile_Statistics();

// ---- port set-up --------------------------------------------------------

// 1 when the port is open at the requested speed, -1 when it cannot be
// opened, -2 when the speed cannot be set.
int init_serialPort(const rs232_t *r);
[[noreturn]] void serialFlood();
// The run once the port is open: detects and reports the board, enters its
// bootloader and runs the write or verify pass, then closes the dialogue
// with "E".  Returns the exit status; bin_name goes into the usage text of an
// unknown command word.
int dispatchCommand(const char *bin_name);

// ---- board modes and bootloader entry ------------------------------------

extern const char *const message_state_tarvelin;
extern const char *const message_state_boot;
extern const char *const message_state_man;
extern const char *const message_state_m168bls;

// One exchange of the board's detection and bootloader entry: the command,
// how many bytes of answer are read (0: none) and the milliseconds of input
// drained after it.
struct board_exchange_t {
    const char *command;
    int replyLength;
    int drainMs;
    const char *what;  // its name in what is said about it
    // How long past its window its answer may still come: a probe's, until
    // its drain would have ended; the serial number's, until the bound.
    long long lateUs;
};
extern const board_exchange_t kWakeExchange;            // "."
extern const board_exchange_t kSignatureExchange;       // "S."
extern const board_exchange_t kMenuCheckExchange;       // "mxc."
extern const board_exchange_t kSerialNumberExchange;    // "mci."
extern const board_exchange_t kTarvelinToManExchange;   // "Eov."
extern const board_exchange_t kManToBootExchange;       // "Mankq72kq."
extern const board_exchange_t kTarvelinToBootExchange;  // 0x7F '3'

int getState();
// Waits, up to the bound, for what probes the board left unanswered may still
// bring, before a command that it could be taken for the answer of.
void settleProbeAnswers();
int print_serial_number();
void print_buffer(int cnt, const uint8_t *buf);
int go_tarvelin_man();
int go_man_boot();
int go_tarvelin_new_boot();
int go_tarvelin_boot();
int enter_boot_loader(int state);
void try_to_enter_bootloader(int state);

// ---- one exchange and the account of owed answers --------------------------

// What an exchange is, for the account and for what is said about it.
struct exchange_t {
    const char *what;  // "write", "address", "serial number", ...
    int page;          // the page it is for; -1 none
    long long lateUs;  // how long past its window the answer may still come, or kUntilTheBound
    bool drained;      // a drain follows that takes what comes after a full answer
    bool quietFirst;   // it selects where data goes: the line is let fall quiet before it
    bool whole;        // the answer is always cap bytes: the rest is waited for up to the bound
};
// What came back for one command.
struct answer_t {
    int count;         // bytes of the command's own answer
    int early;         // bytes before the board could have had it, owed to nobody
    int excess;        // bytes past what the answer can hold
    long long lateUs;  // how long past its window its first byte came; 0 in time
    bool failed;       // a read failed
    bool ambiguous;    // bytes came while the host did not run, and an earlier command was owed an answer
};
// Bytes owed to nobody came in the exchange, or may have: the board may not
// have taken what the host thinks it took.
inline bool answerUnsure(const answer_t &a) { return a.early + a.excess > 0 || a.ambiguous; }

// Sends cmd (then the page's block when page is given) and reads its answer,
// of up to cap bytes, into reply.
answer_t exchange(const exchange_t &e, const uint8_t *cmd, int len, const pagebuffer_t *page, uint8_t *reply, int cap);
// A command sent again after `answers` attempts went unanswered: their
// answers, of up to cap bytes each, are waited for one window after the
// retry's own, and dropped.
void takeOwedAnswers(int answers, int cap);
// Reads and drops one answer: its first byte until untilUs (nothing when that
// has passed), the rest while it follows within the read time-out, at most
// `most` bytes; returns how many.
int dropAnswer(long long untilUs, int most);
// "the write of page 1", "the serial number".
void describeExchange(const exchange_t &e, char *text, std::size_t size);
// Says on standard error how many answers came late in the pass, when more
// than the one already told of.
void reportLateAnswers();
// The bytes that follow the answer just read within waitUs: dropped, and
// said to be out of turn.
int bytesFollow(long long waitUs);
// How far apart two bytes of one answer may come: the read time-out and the
// adapter's allowance.
long long replyWindowUs();

// ---- flash erase, write and verify -----------------------------------------

int send_AddressW(int addressB);
int send_clearPage();
void send_pageBuffer(const pagebuffer_t *pageBuff);
uint32_t getChecksumValue(const uint8_t *checksumStr);
int checksum_check(uint32_t received_chk, uint32_t cryptoCheckSum);
void print_idx(int idx);
// Both passes return the number of failures: pages not written or not
// verified, and for the write pass an erase of page 503 left unconfirmed.
int writeFlash();
int verifyFlash();
