// The bootloader's page commands and the write and verify passes.
#include "flasher_flash.h"

#include <cstdio>
#include <cstdlib>

#include "board_layout.h"
#include "flasher_device.h"
#include "flasher_exchange.h"
#include "interface.h"
#include "interrupt_report.h"
#include "page_image.h"
#include "platform/interrupt.h"
#include "run_record.h"

namespace {

constexpr int kErasedPageAddress = 0x1F700;  // page 503, the last firmware page
// The last address or erase command was answered, but bytes owed to nobody
// came with it in every attempt: the board may not have taken it.
bool lastCommandUnsure = false;

// Where the write or verify pass is; the interrupt check and the run record
// read it.
pass_position_t pass = {};

// A pass of total pages starts.
void startPass(run_stage_t stage, int total) {
    pass = pass_position_t{stage, -1, page_step_t::next, 0, total};
    recordPass(&pass);
}

// The page in hand is next: an interrupt that came before it ends the run.
void nextPage(int idx) {
    pass.page = idx;
    pass.step = page_step_t::next;
    stopPassIfInterrupted(pass);
}

// The pass has ended: an interrupt that came after its last page's answer
// ends the run before the closing "E".
void finishPass() {
    pass.step = page_step_t::over;
    stopPassIfInterrupted(pass);
}

// An address or erase command: one byte of any value answers it.  The
// command goes out again, up to kCommandAttempts times in all, while its answer does
// not come within the bound or comes with bytes out of turn.  Returns 1 when
// answered (lastCommandUnsure tells whether cleanly), -1 when never.
int sendWithRetry(const exchange_t &e, const uint8_t *cmd, int len) {
    bool answered = false;
    int misses = 0;
    lastCommandUnsure = false;
    for (int attempt = 0; attempt < kCommandAttempts; ++attempt) {
        uint8_t reply = 0;
        answer_t a = exchange(e, cmd, len, nullptr, &reply, 1);
        // The bootloader answers a carriage return.  Any byte answers, but
        // one that is not may be the first of more (a board that sends
        // something before its answer): before data goes to the page it
        // selects, what follows it within a window is looked for.
        if (a.count == 1 && !a.failed && e.quietFirst && reply != '\r') a.excess += bytesFollow(replyWindowUs());
        if (a.count == 1 && !a.failed) {
            takeOwedAnswers(misses, 1);
            answered = true;
            lastCommandUnsure = answerUnsure(a);
            if (!lastCommandUnsure) return 1;
        } else {
            ++misses;
        }
        // The wait was cut short: the answer may still come.
        if (interrupt_pending()) break;
    }
    return answered ? 1 : -1;
}

[[noreturn]] void outOfSync(uint32_t addressB) {
    std::printf("OUT OF SYNC unable to send address: %04X \r\n", static_cast<unsigned>(addressB));
    recordOutOfSync(static_cast<int>(getPageIdx(addressB)));
    std::exit(recordExit(kExitFailure));
}

// The page is done: records its verdict and prints its text; reply is the
// board's answer byte, for a text that shows it.  Returns whether the page
// failed.
bool pageVerdict(int page, page_verdict_t verdict, uint8_t reply = 0, int replyBytes = -1) {
    ++pass.done;
    recordPage(page, verdict, replyBytes);
    const page_verdict_info_t &info = verdictInfo(verdict);
    std::fputs(info.text, stdout);
    if (info.textTakesByte) std::putchar(reply);
    std::fflush(stdout);
    return !info.ok;
}

}  // namespace

int send_AddressW(int addressB) {
    const uint16_t page = static_cast<uint16_t>(static_cast<uint32_t>(addressB) / 256);
    const uint8_t cmd[3] = {'A', static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page & 0xFF)};
    // In the write pass an address selects the page that data goes to.
    const bool writing = pass.stage == run_stage_t::write_pass && pass.step != page_step_t::over;
    return sendWithRetry(exchange_t{"address", page, kUntilTheBound, false, writing, false}, cmd, 3);
}

int send_clearPage() {
    const uint8_t cmd[5] = {'D', 0xBA, 0xDF, 0xCC, 0xFC};
    return sendWithRetry(exchange_t{"erase", kErasedPageAddress / 256, kUntilTheBound, false, false, false}, cmd, 5);
}

uint32_t getChecksumValue(const uint8_t *checksumStr) {
    return (static_cast<uint32_t>(checksumStr[0]) << 24) | (static_cast<uint32_t>(checksumStr[1]) << 16) |
           (static_cast<uint32_t>(checksumStr[2]) << 8) | static_cast<uint32_t>(checksumStr[3]);
}

int checksum_check(uint32_t received_chk, uint32_t cryptoCheckSum) {
    const uint16_t received_chk_high = static_cast<uint16_t>(received_chk >> 16);
    const uint16_t chk_hexfile_high = static_cast<uint16_t>(cryptoCheckSum >> 16);
    return received_chk_high == chk_hexfile_high ? 0 : -1;
}

void print_idx(int idx) {
    if (idx < 10) {
        std::printf("   %d", idx);
    } else if (idx < 100) {
        std::printf("  %d", idx);
    } else {
        std::printf(" %d", idx);
    }
    std::fflush(stdout);
}

int writeFlash() {
    startPass(run_stage_t::write_pass, presentPages(kFirmwarePages));
    settleProbeAnswers();
    stopIfInterrupted(run_stage_t::bootloader);
    std::puts("Erase page 503\r");
    // Without an answer to the address the board has not selected page 503,
    // and the erase would hit whatever page it has selected.
    const bool addressed = send_AddressW(kErasedPageAddress) >= 0;
    stopIfInterrupted(run_stage_t::bootloader);
    if (!addressed) outOfSync(kErasedPageAddress);
    // The pass goes on without an answer, but page 503 may still hold the old
    // firmware's last page, so the run cannot end as a success.
    // An address answered only together with bytes out of turn may not have
    // been taken: the erase may have hit another page.
    const bool addressSure = !lastCommandUnsure;
    int failures = 0;
    const bool erased = send_clearPage() >= 0 && !lastCommandUnsure && addressSure;
    recordErase(erased);
    if (!erased) {
        stopIfInterrupted(run_stage_t::erase);
        std::puts("Erase of page 503 not confirmed\r");
        ++failures;
    }
    std::puts("Write Flash:\r");
    std::puts("Page Idx:\r");

    for (int i = 0; i < kFirmwarePages; ++i) {
        const pagebuffer_t &page = allPageBuffer[i];
        if (page.isValidCryptoCheckSum == 0) continue;
        const int idx = getPageIdx(page.base_address);
        nextPage(idx);
        print_idx(idx);
        // Data sent after an unanswered address would program another page.
        const bool addressed = send_AddressW(static_cast<int>(page.base_address)) >= 0;
        const bool addressUnsure = lastCommandUnsure;
        pass.step = page_step_t::addressed;
        stopPassIfInterrupted(pass);
        if (!addressed) outOfSync(page.base_address);
        if (addressUnsure) {
            // The address was answered only together with bytes that no
            // command was owed, in every attempt: the board may have another
            // page selected, and the data is not sent.
            if (pageVerdict(i, page_verdict_t::out_of_turn, 0)) ++failures;
            continue;
        }
        uint8_t checksumStr[2] = {0, 0};
        answer_t a = exchange(exchange_t{"write", idx, kUntilTheBound, false, false, false},
                              reinterpret_cast<const uint8_t *>("Dcc"), 3, &page, checksumStr, 2);
        const int n = a.failed ? -1 : a.count;
        const uint8_t r = checksumStr[0];
        // An answer that fills both bytes (a board that adds one) may be
        // followed by more: looked for before the verdict.
        if (n == 2) a.excess += bytesFollow(replyWindowUs());
        pass.step = page_step_t::sent;
        // Without its answer the wait may have been cut short.
        if (n <= 0) stopPassIfInterrupted(pass);
        page_verdict_t verdict = page_verdict_t::bad_reply;
        if (answerUnsure(a)) {
            // Bytes that no command was owed came in this page's exchange:
            // which of the bytes read is this page's answer is not known.
            verdict = page_verdict_t::out_of_turn;
        } else if (n <= 0) {
            verdict = page_verdict_t::unanswered;
        } else if (n == 1 && r == 'N') {
            verdict = page_verdict_t::refused;
        } else if (r == '\r') {
            verdict = page_verdict_t::written;
        }
        if (pageVerdict(i, verdict, r)) ++failures;
    }
    reportLateAnswers();
    finishPass();
    return failures;
}

int verifyFlash() {
    startPass(run_stage_t::verify_pass, presentPages(kPageCount));
    settleProbeAnswers();
    stopIfInterrupted(run_stage_t::bootloader);
    int error_cnt = 0;
    std::puts("Verify Flash:\r");
    std::puts("Page Idx:\r");
    for (int i = 0; i < kPageCount; ++i) {
        const pagebuffer_t &page = allPageBuffer[i];
        if (page.isValidCryptoCheckSum == 0) continue;
        const int idx = getPageIdx(page.base_address);
        nextPage(idx);
        print_idx(idx);
        const bool addressed = send_AddressW(static_cast<int>(page.base_address)) != -1;
        const bool addressUnsure = lastCommandUnsure;
        pass.step = page_step_t::addressed;
        stopPassIfInterrupted(pass);
        if (!addressed) outOfSync(page.base_address);
        uint8_t checksumStr[4] = {0, 0, 0, 0};
        const answer_t a = exchange(exchange_t{"checksum", idx, kUntilTheBound, false, false, true},
                                    reinterpret_cast<const uint8_t *>("DCC"), 3, nullptr, checksumStr, 4);
        const int n = a.failed ? -1 : a.count;
        pass.step = page_step_t::sent;
        // Without its whole answer the wait may have been cut short.
        if (n != 4) stopPassIfInterrupted(pass);
        const uint32_t value = getChecksumValue(checksumStr);
        // A short reply never passes, whatever its missing bytes would be; nor
        // one that came with bytes no command was owed: whose checksum it is
        // is not known.
        const bool matches =
            n == 4 && !addressUnsure && !answerUnsure(a) && checksum_check(value, page.cryptoCheckSum) == 0;
        if (pageVerdict(i, matches ? page_verdict_t::verified : page_verdict_t::checksum_failure, 0, n)) {
            std::printf("applied checksum: 0x%04X ", static_cast<unsigned>(page.cryptoCheckSum >> 16));
            std::printf("Checksum received from bootloader: 0x%04X \r\n", static_cast<unsigned>(value >> 16));
            std::fflush(stdout);
            ++error_cnt;
        }
    }
    reportLateAnswers();
    std::printf("\t\nNumber of failed checksum: %d\r\n", error_cnt);
    finishPass();
    return error_cnt;
}
