// An interrupt from the user ends the run between two steps, saying where.
#include "flasher_guard.h"

#include <cstdio>
#include <cstdlib>

#include "flasher.h"
#include "platform/interrupt.h"
#include "run_record.h"

namespace {

// Every stop ends here: standard error is flushed first, then the process exits with whatever
// record_interrupted returns for the interrupt's exit status.
[[noreturn]] void endInterrupted() {
    std::fflush(stderr);
    std::exit(record_interrupted(interrupt_exit_status()));
}

// With no command set, the bootloader message tells the user to run `write` again.
const char *commandWord() { return command != nullptr ? command : "write"; }

}  // namespace

// Returns at once when no interrupt is pending, so callers can check between any two steps at no
// cost.
void stopIfInterrupted(int stage) {
    if (!interrupt_pending()) return;
    // Standard output is flushed before the message so the progress already printed comes ahead of
    // it.
    std::fflush(stdout);
    const char *name = interrupt_name();
    switch (stage) {
        case kStageBeforePort:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before the port was opened: nothing was sent to the board\n",
                         name);
            break;
        case kStageBootloader:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before any page was sent: the board is in its bootloader, "
                         "its flash unchanged; run `%s` again\n",
                         name, commandWord());
            break;
        case kStageErase:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) in the erase of page 503, before any page was sent: the board "
                         "is in its bootloader and page 503 may be erased; run `write` again\n",
                         name);
            break;
        // kStageBoard and any other stage without a case, the pass stages included, get this
        // message.
        default:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before any page was sent: the board's flash is unchanged\n",
                         name);
            break;
    }
    endInterrupted();
}

namespace {

// sent counts the pages whose data went out; unanswered: the last of them
// went without its answer.
[[noreturn]] void endPass(int stage, int page, int sent, int total, bool unanswered) {
    std::fflush(stdout);
    // Any stage other than kStageWritePass gets the verify message, which ignores unanswered.
    if (stage == kStageWritePass) {
        std::fprintf(stderr,
                     "chexflash: interrupted (%s) in the write pass at page %d, %d of %d pages sent%s: the board is "
                     "in its bootloader and page 503 is erased; run `write` again\n",
                     interrupt_name(), page, sent, total, unanswered ? ", the last without its answer" : "");
    } else {
        std::fprintf(stderr,
                     "chexflash: interrupted (%s) in the verify pass at page %d, %d of %d pages checked: the board "
                     "is in its bootloader, its flash unchanged; run `verify` again\n",
                     interrupt_name(), page, sent, total);
    }
    endInterrupted();
}

}  // namespace

// Ends the run before the page's address goes out, so the page in hand is not counted.
void stopPassIfInterrupted(int stage, int page, int done, int total) {
    if (!interrupt_pending()) return;
    // The page progress line ends here.
    if (done > 0) std::fputs("\r\n", stdout);
    endPass(stage, page, done, total, false);
}

// The page's number is already on the progress line, so that line is always ended.
void stopPageIfInterrupted(int stage, int page, int done, int total, bool sent) {
    if (!interrupt_pending()) return;
    std::fputs("\r\n", stdout);
    // Only in the write pass does data count as sent: with done 4 and sent set, the message says 5
    // pages sent, the last without its answer. In the verify pass done is reported as given.
    const bool unanswered = sent && stage == kStageWritePass;
    endPass(stage, page, unanswered ? done + 1 : done, total, unanswered);
}

void stopAfterPassIfInterrupted(int stage) {
    if (!interrupt_pending()) return;
    // The after-pass messages report total of total, the pages the image holds for that pass:
    // firmware pages for the write pass, every page for verify.
    const int total = presentPages(stage == kStageWritePass ? kFirmwarePages : kPageCount);
    const char *name = interrupt_name();
    // With no firmware page nothing went to the progress line, so no line break is printed before
    // the message.
    if (stage == kStageWritePass && total == 0) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "chexflash: interrupted (%s) after the erase of page 503 (the image holds no firmware page): "
                     "the board is in its bootloader\n",
                     name);
    } else if (stage == kStageWritePass) {
        std::fputs("\r\n", stdout);
        std::fflush(stdout);
        std::fprintf(stderr,
                     "chexflash: interrupted (%s) after the write pass, %d of %d pages sent: the board is in its "
                     "bootloader; run `verify` to check the pages and start the firmware\n",
                     name, total, total);
    } else {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "chexflash: interrupted (%s) after the verify pass, %d of %d pages checked: the board is in its "
                     "bootloader, its flash unchanged\n",
                     name, total, total);
    }
    endInterrupted();
}

// For the flood command an interrupt is its normal end, so the message reports the bytes sent
// rather than an error.
void stopFloodIfInterrupted(unsigned long long bytesSent) {
    if (!interrupt_pending()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "chexflash: interrupted (%s): flood ended after %llu bytes\n", interrupt_name(), bytesSent);
    endInterrupted();
}
