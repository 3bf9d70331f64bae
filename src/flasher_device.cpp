// Recognising the board's mode, reading its serial number and moving it into
// its bootloader.
#include "flasher_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_layout.h"
#include "flasher_exchange.h"
#include "flasher_options.h"
#include "interface.h"
#include "interrupt_report.h"
#include "platform/interrupt.h"
#include "platform/serial_port.h"
#include "run_record.h"

namespace {
constexpr char kTarvelinBanner[] = "ORVA Plinthex v3,";
}  // namespace

const char *const message_state_tarvelin = kTarvelinBanner;
const char *const message_state_boot = "AVR3";
const char *const message_state_man = "Yes, menu and comm worx";
const char *const message_state_m168bls = "m168blsOK";

namespace {

constexpr int kManReplyLength = 23;
constexpr int kSerialNumberLength = 12;
// More than any probe's answer holds.
constexpr int kProbeAnswerMost = 64;

bool startsWith(const uint8_t *buf, const char *text, std::size_t n) {
    return std::strncmp(reinterpret_cast<const char *>(buf), text, n) == 0;
}

// What an answer to "S." says: TARVELIN (its banner but the last character),
// BOOT, or neither.
int signatureState(const uint8_t *buf) {
    if (startsWith(buf, message_state_tarvelin, std::strlen(message_state_tarvelin) - 1)) return kStateTarvelin;
    if (startsWith(buf, message_state_boot, std::strlen(message_state_boot))) return kStateBoot;
    return kStateUnknown;
}

// Probes the board did not answer in time and may answer yet, and when the
// last of them went out.  A board's mode answers one probe or the other,
// never both: once the mode is known, the other probe is owed nothing.
int signatureOwed = 0;
int menuOwed = 0;
long long lastProbeAt = 0;

// Sends the exchange's command, reads its answer into buf (when it has one)
// and drains what follows; returns the bytes of answer read, -1 when a read
// failed.  An answer is its own command's only (see exchange()): a probe's
// answer may come until its drain would have ended, which costs a probe that
// the board's mode does not answer no more than the drain did; when none
// came, the drain has passed already.  An answer without a drain after it
// (the serial number) is waited for whole, until the bound.
int runExchange(const board_exchange_t &e, uint8_t *buf, bool *unsure = nullptr) {
    const bool probe = &e == &kWakeExchange || &e == &kSignatureExchange || &e == &kMenuCheckExchange;
    if (!probe) settleProbeAnswers();
    if (e.replyLength == 0) {
        send_message(e.command);
        if (e.drainMs > 0) EmptyInput(e.drainMs);
        return 0;
    }
    const bool drained = e.drainMs > 0;
    const long long lateUs = drained ? e.drainMs * 1000LL : kUntilTheBound;
    const answer_t a =
        exchange(exchange_t{e.what, -1, lateUs, drained, false, !drained}, reinterpret_cast<const uint8_t *>(e.command),
                 static_cast<int>(std::strlen(e.command)), nullptr, buf, e.replyLength);
    if (a.count > 0 && e.drainMs > 0) EmptyInput(e.drainMs);
    if (unsure != nullptr) *unsure = answerUnsure(a);
    if (probe && (a.count <= 0 || a.failed)) {
        ++(&e == &kSignatureExchange ? signatureOwed : menuOwed);
        lastProbeAt = serial_now_us();
    }
    return a.failed ? -1 : a.count;
}

}  // namespace

const board_exchange_t kWakeExchange = {".", 0, kProbeDrainMs, "wake-up"};
// As long as the TARVELIN banner.
const board_exchange_t kSignatureExchange = {"S.", sizeof kTarvelinBanner - 1, kProbeDrainMs, "signature probe"};
const board_exchange_t kMenuCheckExchange = {"mxc.", kManReplyLength, kProbeDrainMs, "menu probe"};
const board_exchange_t kSerialNumberExchange = {"mci.", kSerialNumberLength, 0, "serial number"};
const board_exchange_t kTarvelinToManExchange = {"Eov.", 0, kMoveToMenuDrainMs, "move to the menu"};
const board_exchange_t kManToBootExchange = {"Mankq72kq.", 0, kManToBootDrainMs, "move to the bootloader"};
const board_exchange_t kTarvelinToBootExchange = {"\x7F\x33", 0, kTarvelinToBootDrainMs, "move to the bootloader"};

int getState() {
    uint8_t buf[32] = {};

    runExchange(kWakeExchange, buf);
    const int signatureBytes = runExchange(kSignatureExchange, buf);
    const int signature = signatureState(buf);
    if (signature != kStateUnknown) {
        menuOwed = 0;
        return signature;
    }

    runExchange(kMenuCheckExchange, buf);
    if (startsWith(buf, message_state_man, kManReplyLength)) {
        signatureOwed = 0;
        return kStateMan;
    }
    // The signature probe's answer, come after its drain, is that probe's
    // own and not the menu probe's: the board is a slow one.
    if (signatureBytes <= 0 && signatureState(buf) != kStateUnknown) {
        recordNote("the board answered the signature probe after its drain: taken as that probe's answer");
        if (signatureOwed > 0) --signatureOwed;
        menuOwed = 0;
        return signatureState(buf);
    }

    // A reply cut short by an interrupt is no reply.
    stopIfInterrupted(run_stage_t::board);
    std::printf("BUFF:%s", reinterpret_cast<const char *>(buf));
    if (startsWith(buf, message_state_m168bls, 2)) {
        signatureOwed = 0;
        return kStateM168;
    }
    return kStateUnknown;
}

void settleProbeAnswers() {
    int owed = signatureOwed + menuOwed;
    if (owed == 0) return;
    signatureOwed = menuOwed = 0;
    // Whatever the probes still owe may come until the bound after the last
    // of them: it is waited for, an answer after the other, and dropped,
    // before a command it could be taken for the answer of.
    const long long end = lastProbeAt + kAnswerBoundUs;
    int got = 0;
    for (int n = 1; owed > 0 && n > 0; --owed) {
        n = dropAnswer(end, kProbeAnswerMost);
        got += n;
    }
    if (got > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "the board answered an earlier probe late (%d bytes): dropped", got);
        recordNote(text);
    }
}

void print_buffer(int cnt, const uint8_t *buf) {
    for (int i = 0; i < cnt; ++i) std::printf(" %02X", static_cast<unsigned>(buf[i]));
    std::puts("\r");
}

int print_serial_number() {
    uint8_t serialNum[13] = {};
    if (getState() == kStateTarvelin) go_tarvelin_man();
    bool unsure = false;
    int received = runExchange(kSerialNumberExchange, serialNum, &unsure);
    // The serial number names the board: what may follow a whole one is
    // waited for as long as an answer's bytes may be apart, so that it is
    // known to be the board's answer and not bytes out of turn around it.
    if (received == kSerialNumberLength && !unsure) unsure = bytesFollow(replyWindowUs()) > 0;
    // A serial number that did not come whole, or came with bytes that no
    // command was owed, names no board: the record keeps none rather than a
    // wrong one.
    const bool whole = received == kSerialNumberLength && !unsure;
    recordSerialNumber(serialNum, whole ? received : 0);
    if (!whole && !interrupt_pending()) {
        if (unsure) {
            recordNote("the serial number came with bytes out of turn: it is not recorded");
        } else {
            char text[96];
            std::snprintf(text, sizeof text, "the serial number came incomplete (%d of %d bytes): it is not recorded",
                          received < 0 ? 0 : received, kSerialNumberLength);
            recordNote(text);
        }
    }
    stopIfInterrupted(run_stage_t::board);
    std::printf("Serial number:");
    print_buffer(12, serialNum);
    serialNum[12] = 0;
    std::printf("\t %s\n", reinterpret_cast<const char *>(serialNum));
    return 0;
}

int go_tarvelin_man() {
    runExchange(kTarvelinToManExchange, nullptr);
    return getState() == kStateMan ? 1 : 0;
}

int go_man_boot() {
    runExchange(kManToBootExchange, nullptr);
    return getState() == kStateBoot ? 1 : 0;
}

int go_tarvelin_new_boot() {
    runExchange(kTarvelinToBootExchange, nullptr);
    return getState() == kStateBoot ? 1 : 0;
}

int go_tarvelin_boot() {
    if (go_tarvelin_man() == 1) return go_man_boot();
    return go_tarvelin_new_boot();
}

int enter_boot_loader(int state) {
    switch (state) {
        case kStateBoot:
            return 1;
        case kStateTarvelin:
            go_tarvelin_boot();
            return getState() == kStateBoot ? 1 : 0;
        case kStateMan:
        case kStateM168:
            go_man_boot();
            return getState() == kStateBoot ? 1 : 0;
        default:
            std::exit(recordExit(kExitFailure));
    }
}

void try_to_enter_bootloader(int state) {
    if (state == kStateBoot) return recordBootloader(true);
    std::printf("Enter bootloader:");
    if (enter_boot_loader(state) > 0) {
        std::puts(" OK!\r");
        return recordBootloader(true);
    }
    stopIfInterrupted(run_stage_t::board);
    std::puts(" FAIL! \r");
    recordBootloader(false);
    std::exit(recordExit(kExitFailure));
}
