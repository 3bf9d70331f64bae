// An interrupt from the user (Ctrl-C and the like) ends the run between two
// steps.  Messages go to standard error, each line led by "chexflash: ".
#pragma once

#include <cstdint>

// Where the run is when an interrupt is checked for.
enum class run_stage_t : uint8_t {
    before_port,  // the image is being loaded; nothing sent
    board,        // talking to the board, no page sent
    bootloader,   // the board is in its bootloader, no page sent
    erase,        // the erase of page 503 is on its way or unanswered
    write_pass,
    verify_pass,
};

// The command word the run was given (null when none was), for the advice
// to run it again.
void interruptCommand(const char *command);

// When an interrupt has come: flushes the output so far, says where the run
// stopped and what that leaves on the board, and ends the process with the
// interrupt's exit status.  Returns when none has come.
void stopIfInterrupted(run_stage_t stage);
// The same inside a pass: page is the page about to be sent, done the pages
// finished (their numbers are on standard output), total the pages of the pass.
void stopPassIfInterrupted(run_stage_t stage, int page, int done, int total);
// The same once the page's number is printed: its address, or for the write
// pass with sent set its data too, went out and the answer was not awaited.
void stopPageIfInterrupted(run_stage_t stage, int page, int done, int total, bool sent);
// After the write or verify pass of total pages, before the closing "E".
void stopAfterPassIfInterrupted(run_stage_t stage, int total);
// The flood command, whose normal end this is.
void stopFloodIfInterrupted(unsigned long long bytesSent);
