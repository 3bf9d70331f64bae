// An interrupt from the user (Ctrl-C and the like) ends the run between two
// steps.  Messages go to standard error, each line led by "chexflash: ".
#pragma once

#include "run_stage.h"

// The command word the run was given (null when none was), for the advice
// to run it again.
void interruptCommand(const char *command);

// When an interrupt has come: flushes the output so far, says where the run
// stopped and what that leaves on the board, and ends the process with the
// interrupt's exit status.  Returns when none has come.
void stopIfInterrupted(run_stage_t stage);
// The same inside a pass and once it has ended, from the pass's position:
// where the page in hand stopped, what the pages done (their numbers are on
// standard output) leave on the board.
void stopPassIfInterrupted(const pass_position_t &pass);
// The flood command, whose normal end this is.
void stopFloodIfInterrupted(unsigned long long bytesSent);
