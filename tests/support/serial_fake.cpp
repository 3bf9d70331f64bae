// A scripted serial port for the fuzz targets: the platform serial operations
// of platform/serial_port.h without a device.
//
// The script is the board's side of the dialogue as a list of replies, each a
// length byte followed by that many bytes (a reply cut short by the end of the
// script is sent as far as it goes).  A reply becomes readable when the
// program turns to the input (a read or a check of waiting bytes) after having
// written something since the last reply: one reply per command, however the
// program paces its reads.  A length byte with bit 7 set (the length is in
// bits 0 to 6) makes the reply late, as behind a slow board or an adapter:
// it misses the read that first looks for it, and arrives with the next read
// made before the program writes again, or else once the program's next
// command has gone out, ahead of that command's own reply.  Once the script is used up, reads time out at once,
// or fail when the script says so.  Writes always succeed; sleeps and waits
// take no time.
//
// The port also plays the board's page selection, to check what the loader
// sends: an address command selects its page only when the reply released
// after it holds a byte (a board that stays silent has not taken it), and the
// 256 data bytes and the page code of every write must be those of the
// selected page in the image.  Data for one page landing in another aborts.
// It counts the write replies that do not begin with a carriage return and the
// checksum replies that are short or do not match the selected page, so that
// the target can check that no such reply was taken for a success.
//
// In place of a script, the port can hold the simulated board's pure model
// (fake_port_board): every byte written goes to the board, and what it answers
// is readable at once.  Nothing sleeps, so a dialogue with it runs in-process
// and the same way every time; the model's reply delays are not played.
//
// Every operation brings the scripted interrupt one step nearer.  Once it has
// come, the page command on its way may still go out, but no page's data
// after an address sent since, and no second address.
#include "serial_fake.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_layout.h"
#include "flasher_options.h"
#include "page_image.h"
#include "platform/console.h"
#include "platform/serial_port.h"

// The one port there is.
struct serial_port_t {};

namespace {

serial_port_t fakePort;
const serial_handle_t kFakeHandle = &fakePort;

const uint8_t *script = nullptr;
std::size_t scriptSize = 0;
std::size_t scriptPos = 0;  // next length byte
bool failWhenEmpty = false;
bool wroteSinceReply = false;
std::vector<uint8_t> inbox;  // replies released and not yet read
std::vector<uint8_t> late;   // a late reply, released and still on its way
std::size_t inboxHead = 0;
uint32_t fakeBaud = 19200;

// The board's model in place of the script, and every byte the program wrote
// to it.
bool boardMode = false;
board_t board;
std::string hostBytes;

// The board's reading of the page commands the loader sends.
enum class Parse { idle, addrHigh, addrLow, d, dc, dcc, dC };
enum class Awaiting { other, write, checksum };
Parse parse = Parse::idle;
uint8_t addrHigh = 0;
int pendingAddress = -1;  // sent, reply not yet released
int selectedPage = -1;    // the board's selected page
uint8_t block[260];
int blockLen = 0;
Awaiting awaiting = Awaiting::other;
int badReplies = 0;
int lastByte = -1;  // the last byte written
int lastByteBeforeInterrupt = -1;
int addressesSinceInterrupt = 0;

// Counts one serial operation towards the interrupt.
void tick() {
    const bool before = fake_interrupt_raised();
    fake_interrupt_tick();
    if (!before && fake_interrupt_raised()) lastByteBeforeInterrupt = lastByte;
}

// What may begin once the interrupt has come.
void checkAfterInterrupt(uint8_t c) {
    if (!fake_interrupt_raised() || parse != Parse::idle) return;
    if (c == 'A' && ++addressesSinceInterrupt > 1) std::abort();
    if (c == 'D' && addressesSinceInterrupt > 0) std::abort();
}

void checkWrite() {
    if (selectedPage < 0 || selectedPage >= kPageCount) return;  // the board refuses it
    const pagebuffer_t &page = allPageBuffer[selectedPage];
    const uint8_t code[4] = {static_cast<uint8_t>(page.cryptoCheckSum >> 24),
                             static_cast<uint8_t>(page.cryptoCheckSum >> 16),
                             static_cast<uint8_t>(page.cryptoCheckSum >> 8), static_cast<uint8_t>(page.cryptoCheckSum)};
    if (page.isValidCryptoCheckSum == 0 || std::memcmp(block, page.buf, 256) != 0 ||
        std::memcmp(block + 256, code, 4) != 0) {
        std::abort();
    }
}

void hostByte(uint8_t c) {
    switch (parse) {
        case Parse::idle:
            if (c == 'A') parse = Parse::addrHigh;
            if (c == 'D') parse = Parse::d;
            return;
        case Parse::addrHigh:
            addrHigh = c;
            parse = Parse::addrLow;
            return;
        case Parse::addrLow:
            pendingAddress = addrHigh << 8 | c;
            parse = Parse::idle;
            return;
        case Parse::d:
            parse = c == 'c' ? Parse::dc : c == 'C' ? Parse::dC : Parse::idle;
            return;
        case Parse::dC:
            if (c == 'C') awaiting = Awaiting::checksum;
            parse = Parse::idle;
            return;
        case Parse::dc:
            parse = c == 'c' ? Parse::dcc : Parse::idle;
            blockLen = 0;
            return;
        case Parse::dcc:
            block[blockLen++] = c;
            if (blockLen == static_cast<int>(sizeof block)) {
                checkWrite();
                awaiting = Awaiting::write;
                parse = Parse::idle;
            }
            return;
    }
}

// The late reply reaches the input.
void deliverLate() {
    inbox.insert(inbox.end(), late.begin(), late.end());
    late.clear();
}

void releaseReplyIfDue() {
    if (!wroteSinceReply) return;
    wroteSinceReply = false;
    deliverLate();
    std::size_t n = 0;
    if (scriptPos < scriptSize) {
        const bool isLate = (script[scriptPos] & 0x80) != 0;
        const std::size_t len = script[scriptPos++] & 0x7F;
        n = len < scriptSize - scriptPos ? len : scriptSize - scriptPos;
        std::vector<uint8_t> &to = isLate ? late : inbox;
        to.insert(to.end(), script + scriptPos, script + scriptPos + n);
        scriptPos += n;
    }
    const uint8_t *reply = script + scriptPos - n;
    if (pendingAddress >= 0 && n > 0) selectedPage = pendingAddress;
    pendingAddress = -1;
    if (awaiting == Awaiting::write && (n == 0 || reply[0] != '\r')) ++badReplies;
    if (awaiting == Awaiting::checksum) {
        const bool known = selectedPage >= 0 && selectedPage < kPageCount;
        const uint32_t code = known ? allPageBuffer[selectedPage].cryptoCheckSum >> 16 : 0;
        if (n < 4 || !known || (static_cast<uint32_t>(reply[0]) << 8 | reply[1]) != code) ++badReplies;
    }
    awaiting = Awaiting::other;
}

}  // namespace

void fake_port_script(const uint8_t *data, std::size_t size, bool failAtEnd) {
    boardMode = false;
    script = data;
    scriptSize = size;
    scriptPos = 0;
    failWhenEmpty = failAtEnd;
    wroteSinceReply = false;
    inbox.clear();
    late.clear();
    inboxHead = 0;
    parse = Parse::idle;
    pendingAddress = -1;
    selectedPage = -1;
    blockLen = 0;
    awaiting = Awaiting::other;
    badReplies = 0;
    lastByte = -1;
    lastByteBeforeInterrupt = -1;
    addressesSinceInterrupt = 0;
}

void fake_port_board(board_mode_t mode, const board_faults_t *faults) {
    fake_port_script(nullptr, 0, false);
    boardMode = true;
    boardInit(&board, mode, faults, nullptr);
    hostBytes.clear();
}

const std::string &fake_port_host_bytes() { return hostBytes; }

const board_t &fake_port_board_state() { return board; }

int fake_port_last_byte_before_interrupt() { return lastByteBeforeInterrupt; }

int fake_port_bad_replies() { return badReplies; }

serial_handle_t serial_open(const char *name) { return name != nullptr ? kFakeHandle : kSerialInvalid; }

int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t) {
    if (h != kFakeHandle) return 0;
    std::memset(t, 0, sizeof *t);
    return 1;
}

int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *) { return h == kFakeHandle ? 1 : 0; }

int serial_get_line(serial_handle_t h, serial_line_t *line) {
    if (h != kFakeHandle) return 0;
    std::memset(line, 0, sizeof *line);
    line->baudRate = fakeBaud;
    line->dataBits = 8;
    return 1;
}

int serial_set_line(serial_handle_t h, const serial_line_t *line) {
    if (h != kFakeHandle || line->baudRate == 0 || line->baudRate > 0x7FFFFFFFu) return 0;
    fakeBaud = line->baudRate;
    return 1;
}

int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written) {
    *written = 0;
    if (h != kFakeHandle) return 0;
    if (boardMode) {
        if (board.vanished) return 0;
        hostBytes += static_cast<char>(c);
        board_out_t out;
        out.len = 0;
        boardFeed(&board, c, &out);
        inbox.insert(inbox.end(), out.data, out.data + out.len);
        lastByte = c;
        tick();
        *written = 1;
        return 1;
    }
    wroteSinceReply = true;
    checkAfterInterrupt(c);
    hostByte(c);
    lastByte = c;
    tick();
    *written = 1;
    return 1;
}

int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, long long) {
    *got = 0;
    if (h != kFakeHandle) return 0;
    tick();
    if (boardMode) {
        if (inboxHead < inbox.size()) {
            *c = inbox[inboxHead++];
            *got = 1;
            return 1;
        }
        return board.vanished ? 0 : 1;
    }
    if (!wroteSinceReply) deliverLate();
    releaseReplyIfDue();
    if (inboxHead < inbox.size()) {
        *c = inbox[inboxHead++];
        *got = 1;
        return 1;
    }
    return failWhenEmpty && scriptPos >= scriptSize ? 0 : 1;
}

int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue) {
    if (h != kFakeHandle) return 0;
    tick();
    if (!boardMode) releaseReplyIfDue();
    *errors = 0;
    *in_queue = static_cast<uint32_t>(inbox.size() - inboxHead);
    return 1;
}

void serial_close(serial_handle_t) {}

int serial_rx_latency_ms(serial_handle_t) { return -1; }

int serial_line_timed(serial_handle_t) { return 0; }

void serial_sleep_us(uint32_t) { tick(); }

// Time stands still on the scripted port: replies come when the program
// turns to the input, not at a time.
long long serial_now_us() { return 0; }

char *serial_last_error_text() { return strdup("scripted read failure"); }

bool serial_port_present(const char *) { return true; }
