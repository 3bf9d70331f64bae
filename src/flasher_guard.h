// An interrupt from the user (Ctrl-C and the like) ends the run between two
// steps.  Messages go to standard error, each line led by "chexflash: ".
#pragma once

// Where the run is when an interrupt is checked for.
constexpr int kStageBeforePort = 0;    // the image is being loaded; nothing sent
constexpr int kStageBoard = 1;         // talking to the board, no page sent
constexpr int kStageBootloader = 2;    // the board is in its bootloader, no page sent
constexpr int kStageWritePass = 3;
constexpr int kStageVerifyPass = 4;
constexpr int kStageErase = 5;         // the erase of page 503 is on its way or unanswered

// When an interrupt has come: flushes the output so far, says where the run
// stopped and what that leaves on the board, and ends the process with the
// interrupt's exit status.  Returns when none has come.
void stopIfInterrupted(int stage);
// The same inside a pass: page is the page about to be sent, done the pages
// finished (their numbers are on standard output), total the pages of the pass.
void stopPassIfInterrupted(int stage, int page, int done, int total);
// The same once the page's number is printed: its address, or for the write
// pass with sent set its data too, went out and the answer was not awaited.
void stopPageIfInterrupted(int stage, int page, int done, int total, bool sent);
// After the write or verify pass, before the closing "E".
void stopAfterPassIfInterrupted(int stage);
// The flood command, whose normal end this is.
void stopFloodIfInterrupted(unsigned long long bytesSent);
