// An interrupt from the user ends the run between two steps, saying where.
#include "interrupt_report.h"

#include <cstdio>
#include <cstdlib>

#include "platform/interrupt.h"
#include "run_record.h"

namespace {

// The command word given by interruptCommand; it stays null until then, and commandWord falls back
// to "write" for the advice.
const char *runCommand = nullptr;

// Every report ends here: standard error is flushed before exiting, and the exit status is what
// recordInterrupted returns for the interrupt's own status.
[[noreturn]] void endInterrupted() {
    std::fflush(stderr);
    std::exit(recordInterrupted(interrupt_exit_status()));
}

const char *commandWord() { return runCommand != nullptr ? runCommand : "write"; }

// What an interrupt at this stage leaves, when no page count is known.
void reportStage(run_stage_t stage) {
    // The interrupt's name is fetched once for whichever stage is reported.
    const char *name = interrupt_name();
    switch (stage) {
        case run_stage_t::before_port:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before the port was opened: nothing was sent to the board\n",
                         name);
            break;
        case run_stage_t::board:
            std::fprintf(
                stderr, "chexflash: interrupted (%s) before any page was sent: the board's flash is unchanged\n", name);
            break;
        // Only this stage advises the run's own command word; the later stages name `write` or
        // `verify` outright, since only those commands reach them.
        case run_stage_t::bootloader:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before any page was sent: the board is in its bootloader, "
                         "its flash unchanged; run `%s` again\n",
                         name, commandWord());
            break;
        case run_stage_t::erase:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) in the erase of page 503, before any page was sent: the board "
                         "is in its bootloader and page 503 may be erased; run `write` again\n",
                         name);
            break;
        case run_stage_t::write_pass:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) in the write pass: the board is in its bootloader and page 503 "
                         "is erased; run `write` again\n",
                         name);
            break;
        case run_stage_t::verify_pass:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) in the verify pass: the board is in its bootloader, its flash "
                         "unchanged; run `verify` again\n",
                         name);
            break;
    }
}

// sent counts the pages whose data went out; unanswered: the last of them
// went without its answer.  A stage outside the passes has no pages to count
// and is reported as that stage.
[[noreturn]] void endPass(run_stage_t stage, int page, int sent, int total, bool unanswered) {
    // The caller has already ended any page progress line; flushing stdout keeps the page numbers
    // ahead of the message on standard error.
    std::fflush(stdout);
    switch (stage) {
        case run_stage_t::write_pass:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) in the write pass at page %d, %d of %d pages sent%s: the board "
                         "is in its bootloader and page 503 is erased; run `write` again\n",
                         interrupt_name(), page, sent, total, unanswered ? ", the last without its answer" : "");
            break;
        case run_stage_t::verify_pass:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) in the verify pass at page %d, %d of %d pages checked: the "
                         "board is in its bootloader, its flash unchanged; run `verify` again\n",
                         interrupt_name(), page, sent, total);
            break;
        // Stages outside the passes have no page counts, so they get the same report as
        // stopIfInterrupted gives.
        case run_stage_t::before_port:
        case run_stage_t::board:
        case run_stage_t::bootloader:
        case run_stage_t::erase:
            reportStage(stage);
            break;
    }
    endInterrupted();
}

// Once the pass has ended, before the closing "E".
[[noreturn]] void endAfterPass(const pass_position_t &pass) {
    const char *name = interrupt_name();
    switch (pass.stage) {
        case run_stage_t::write_pass:
            // With no firmware page there is no progress line to end, so no line break is written
            // before the message.
            if (pass.total == 0) {
                std::fflush(stdout);
                std::fprintf(stderr,
                             "chexflash: interrupted (%s) after the erase of page 503 (the image holds no firmware "
                             "page): the board is in its bootloader\n",
                             name);
            } else {
                // The page progress line ends here.
                std::fputs("\r\n", stdout);
                std::fflush(stdout);
                std::fprintf(stderr,
                             "chexflash: interrupted (%s) after the write pass, %d of %d pages sent: the board is in "
                             "its bootloader; run `verify` to check the pages and start the firmware\n",
                             name, pass.done, pass.total);
            }
            break;
        case run_stage_t::verify_pass:
            // The pass's last line is ended already.
            std::fflush(stdout);
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) after the verify pass, %d of %d pages checked: the board is in "
                         "its bootloader, its flash unchanged\n",
                         name, pass.done, pass.total);
            break;
        // A position that never reached a pass is reported by its stage alone, after stdout is
        // flushed.
        case run_stage_t::before_port:
        case run_stage_t::board:
        case run_stage_t::bootloader:
        case run_stage_t::erase:
            std::fflush(stdout);
            reportStage(pass.stage);
            break;
    }
    endInterrupted();
}

}  // namespace

void interruptCommand(const char *command) { runCommand = command; }

// Returns at once when no interrupt is pending, so it can be called between any two steps;
// otherwise it does not return.
void stopIfInterrupted(run_stage_t stage) {
    if (!interrupt_pending()) return;
    std::fflush(stdout);
    reportStage(stage);
    endInterrupted();
}

void stopPassIfInterrupted(const pass_position_t &pass) {
    if (!interrupt_pending()) return;
    // A finished pass is reported by endAfterPass, which does not return, so the code below only
    // sees a pass still under way.
    if (pass.step == page_step_t::over) endAfterPass(pass);
    // The page progress line ends here: it holds the page's number, or the
    // pages done before it.
    if (pass.step != page_step_t::next || pass.done > 0) std::fputs("\r\n", stdout);
    // Only in the write pass does a page whose data went out without its answer count as sent. For
    // example, done 3 with step sent gives "4 of N pages sent, the last without its answer"; in
    // the verify pass the count stays at done.
    const bool unanswered = pass.step == page_step_t::sent && pass.stage == run_stage_t::write_pass;
    endPass(pass.stage, pass.page, unanswered ? pass.done + 1 : pass.done, pass.total, unanswered);
}

// For the flood command an interrupt is its ordinary end, so the report gives the bytes sent
// rather than a stage.
void stopFloodIfInterrupted(unsigned long long bytesSent) {
    if (!interrupt_pending()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "chexflash: interrupted (%s): flood ended after %llu bytes\n", interrupt_name(), bytesSent);
    endInterrupted();
}
