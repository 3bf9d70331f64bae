// Recognising the board's mode, reading its serial number and moving it into
// its bootloader.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flasher.h"
#include "interface.h"
#include "interrupt_report.h"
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

bool startsWith(const uint8_t *buf, const char *text, std::size_t n) {
    return std::strncmp(reinterpret_cast<const char *>(buf), text, n) == 0;
}

// Sends the exchange's command, reads its answer into buf (when it has one)
// and drains what follows; returns the bytes of answer read.
int runExchange(const board_exchange_t &e, uint8_t *buf) {
    send_message(e.command);
    const int n = e.replyLength > 0 ? read_message(e.replyLength, buf) : 0;
    if (e.drainMs > 0) EmptyInput(e.drainMs);
    return n;
}

}  // namespace

const board_exchange_t kWakeExchange = {".", 0, 20};
// As long as the TARVELIN banner.
const board_exchange_t kSignatureExchange = {"S.", sizeof kTarvelinBanner - 1, 20};
const board_exchange_t kMenuCheckExchange = {"mxc.", kManReplyLength, 20};
const board_exchange_t kSerialNumberExchange = {"mci.", 12, 0};
const board_exchange_t kTarvelinToManExchange = {"Eov.", 0, 4};
const board_exchange_t kManToBootExchange = {"Mankq72kq.", 0, 200};
const board_exchange_t kTarvelinToBootExchange = {"\x7F\x33", 0, 4};

int getState() {
    uint8_t buf[32] = {};

    runExchange(kWakeExchange, buf);
    runExchange(kSignatureExchange, buf);
    if (startsWith(buf, message_state_tarvelin, std::strlen(message_state_tarvelin) - 1)) return kStateTarvelin;
    if (startsWith(buf, message_state_boot, std::strlen(message_state_boot))) return kStateBoot;

    runExchange(kMenuCheckExchange, buf);
    if (startsWith(buf, message_state_man, kManReplyLength)) return kStateMan;

    // A reply cut short by an interrupt is no reply.
    stopIfInterrupted(run_stage_t::board);
    std::printf("BUFF:%s", reinterpret_cast<const char *>(buf));
    if (startsWith(buf, message_state_m168bls, 2)) return kStateM168;
    return kStateUnknown;
}

void print_buffer(int cnt, const uint8_t *buf) {
    for (int i = 0; i < cnt; ++i) std::printf(" %02X", static_cast<unsigned>(buf[i]));
    std::puts("\r");
}

int print_serial_number() {
    uint8_t serialNum[13] = {};
    if (getState() == kStateTarvelin) go_tarvelin_man();
    recordSerialNumber(serialNum, runExchange(kSerialNumberExchange, serialNum));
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
