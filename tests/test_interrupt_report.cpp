// What an interrupt reports for each stage of the run and each position of a
// pass: a stage outside the write and verify passes is never reported as one
// of them, and the page progress line is ended exactly when it holds
// something.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "interrupt_report.h"
#include "platform/interrupt.h"

namespace {

// Runs the check in a child process with a SIGINT pending; standard output
// goes to standard error, so that both are compared in their order.
void interruptedAt(const pass_position_t &pass) {
    interrupt_install("chexflash");
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::raise(SIGINT);
    stopPassIfInterrupted(pass);
}

void interruptedAtStage(run_stage_t stage) {
    interrupt_install("chexflash");
    std::raise(SIGINT);
    stopIfInterrupted(stage);
}

constexpr run_stage_t kWrite = run_stage_t::write_pass;
constexpr run_stage_t kVerify = run_stage_t::verify_pass;
constexpr page_step_t kNext = page_step_t::next;
constexpr page_step_t kAddressed = page_step_t::addressed;
constexpr page_step_t kSent = page_step_t::sent;
constexpr page_step_t kOver = page_step_t::over;

const std::string kWriteTail = ": the board is in its bootloader and page 503 is erased; run `write` again\n";
const std::string kVerifyTail = ": the board is in its bootloader, its flash unchanged; run `verify` again\n";

struct Case {
    pass_position_t pass;
    std::string shown;  // standard output, then standard error
};

const Case kCases[] = {
    // Before a page: the line holds the pages done, if any.
    {{kWrite, 18, kNext, 2, 9},
     "\r\nchexflash: interrupted (SIGINT) in the write pass at page 18, 2 of 9 pages sent" + kWriteTail},
    {{kWrite, 0, kNext, 0, 9},
     "chexflash: interrupted (SIGINT) in the write pass at page 0, 0 of 9 pages sent" + kWriteTail},
    {{kVerify, 18, kNext, 2, 9},
     "\r\nchexflash: interrupted (SIGINT) in the verify pass at page 18, 2 of 9 pages checked" + kVerifyTail},
    // Within a page: its number is on the line.
    {{kWrite, 0, kAddressed, 0, 9},
     "\r\nchexflash: interrupted (SIGINT) in the write pass at page 0, 0 of 9 pages sent" + kWriteTail},
    {{kWrite, 18, kSent, 2, 9},
     "\r\nchexflash: interrupted (SIGINT) in the write pass at page 18, 3 of 9 pages sent, the last without its "
     "answer" +
         kWriteTail},
    // A verify's checksum asked for changes nothing on the board.
    {{kVerify, 18, kSent, 2, 9},
     "\r\nchexflash: interrupted (SIGINT) in the verify pass at page 18, 2 of 9 pages checked" + kVerifyTail},
    // After the pass: the verify's last line is ended already.
    {{kWrite, 503, kOver, 9, 9},
     "\r\nchexflash: interrupted (SIGINT) after the write pass, 9 of 9 pages sent: the board is in its bootloader; "
     "run `verify` to check the pages and start the firmware\n"},
    {{kWrite, -1, kOver, 0, 0},
     "chexflash: interrupted (SIGINT) after the erase of page 503 (the image holds no firmware page): the board is "
     "in its bootloader\n"},
    {{kVerify, 511, kOver, 9, 9},
     "chexflash: interrupted (SIGINT) after the verify pass, 9 of 9 pages checked: the board is in its bootloader, "
     "its flash unchanged\n"},
    // Stages outside the passes say where the run was, not "verify pass".
    {{run_stage_t::board, 18, kNext, 2, 9},
     "\r\nchexflash: interrupted (SIGINT) before any page was sent: the board's flash is unchanged\n"},
    {{run_stage_t::bootloader, 18, kSent, 2, 9},
     "\r\nchexflash: interrupted (SIGINT) before any page was sent: the board is in its bootloader, its flash "
     "unchanged; run `write` again\n"},
    {{run_stage_t::erase, -1, kOver, 9, 9},
     "chexflash: interrupted (SIGINT) in the erase of page 503, before any page was sent: the board is in its "
     "bootloader and page 503 may be erased; run `write` again\n"},
    {{run_stage_t::before_port, -1, kOver, 9, 9},
     "chexflash: interrupted (SIGINT) before the port was opened: nothing was sent to the board\n"},
};

TEST(InterruptReport, EachPositionSaysWhereTheRunStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EXIT(interruptedAt(c.pass), testing::ExitedWithCode(130), testing::Eq(c.shown));
    }
    EXPECT_EXIT(interruptedAtStage(kWrite), testing::ExitedWithCode(130),
                testing::Eq("chexflash: interrupted (SIGINT) in the write pass: the board is in its bootloader and "
                            "page 503 is erased; run `write` again\n"));
}

}  // namespace
