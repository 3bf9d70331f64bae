// What an interrupt reports for each stage of the run: a stage outside the
// write and verify passes is never reported as one of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "interrupt_report.h"
#include "platform/interrupt.h"

namespace {

// Runs a report in a child process with a SIGINT pending.
void interruptedAt(void (*report)(run_stage_t), run_stage_t stage) {
    interrupt_install("chexflash");
    std::raise(SIGINT);
    report(stage);
}

void passReport(run_stage_t stage) { stopPassIfInterrupted(stage, 18, 2, 9); }
void pageReport(run_stage_t stage) { stopPageIfInterrupted(stage, 18, 2, 9, true); }
void afterPassReport(run_stage_t stage) { stopAfterPassIfInterrupted(stage, 9); }

struct Case {
    void (*report)(run_stage_t);
    run_stage_t stage;
    const char *stderrText;
};

const Case kCases[] = {
    {passReport, run_stage_t::write_pass,
     "chexflash: interrupted (SIGINT) in the write pass at page 18, 2 of 9 pages sent: the board is in its "
     "bootloader and page 503 is erased; run `write` again\n"},
    {passReport, run_stage_t::verify_pass,
     "chexflash: interrupted (SIGINT) in the verify pass at page 18, 2 of 9 pages checked: the board is in its "
     "bootloader, its flash unchanged; run `verify` again\n"},
    {pageReport, run_stage_t::write_pass,
     "chexflash: interrupted (SIGINT) in the write pass at page 18, 3 of 9 pages sent, the last without its "
     "answer: the board is in its bootloader and page 503 is erased; run `write` again\n"},
    // Stages outside the passes say where the run was, not "verify pass".
    {passReport, run_stage_t::board,
     "chexflash: interrupted (SIGINT) before any page was sent: the board's flash is unchanged\n"},
    {pageReport, run_stage_t::bootloader,
     "chexflash: interrupted (SIGINT) before any page was sent: the board is in its bootloader, its flash "
     "unchanged; run `write` again\n"},
    {afterPassReport, run_stage_t::erase,
     "chexflash: interrupted (SIGINT) in the erase of page 503, before any page was sent: the board is in its "
     "bootloader and page 503 may be erased; run `write` again\n"},
    {afterPassReport, run_stage_t::before_port,
     "chexflash: interrupted (SIGINT) before the port was opened: nothing was sent to the board\n"},
    {stopIfInterrupted, run_stage_t::write_pass,
     "chexflash: interrupted (SIGINT) in the write pass: the board is in its bootloader and page 503 is erased; "
     "run `write` again\n"},
};

TEST(InterruptReport, EachStageSaysWhereTheRunStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.stderrText);
        EXPECT_EXIT(interruptedAt(c.report, c.stage), testing::ExitedWithCode(130),
                    testing::Eq(std::string(c.stderrText)));
    }
}

}  // namespace
