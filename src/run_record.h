// The run record that --log FILE keeps: what the run did, appended to FILE
// as one line of JSON when the run ends, whatever its end.  The run reports
// to it with one call at each step; nothing here prints on standard output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "page_verdict.h"
#include "run_stage.h"

// Exit statuses of the run.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Takes --log FILE and --events PATH (or --log=FILE, --events=PATH) out of
// the argument vector, wherever they stand, so that the option scan sees the
// arguments as they would be without them; opens FILE for appending and PATH
// for the event stream.  Returns -1 to go on (with or without them), or the
// exit status when one lacks its path or cannot be opened (the reason is on
// standard error).
int recordStart(int *argc, char *argv[]);

// What the run was asked to do, as the options give it: the command word
// (null when none was given), the port and its speed.  Told again whenever
// the options change them.
void recordOptions(const char *command, const char *port, int speed);

// The steps of the run, in order.  Each notes what it is given and tells the
// event stream; none fails.
// Where the image comes from, as given ("-": standard input), or null for no
// image; once known, before it is loaded.
void recordImageSource(const char *path);
// Once the image is loaded from stream (null: it did not open): whether it
// loaded whole, and the pages it holds below the bootloader section and in it.
void recordImage(std::FILE *stream, bool whole, int firmwarePages, int bootloaderPages);
// init_serialPort's result; a port that did not open fails the run, for the
// reason the system gives.
void recordPort(int result);
// The state the board was found in.  For a state the run cannot go on from,
// a port found gone is the run's failure.
void recordState(int state);
void recordSerialNumber(const uint8_t *bytes, int count);
// A board that did not enter its bootloader fails the run (or the port, when
// it is gone).
void recordBootloader(bool entered);
// The write or the verify pass starts.  The record reads how far it has got
// from pass, which the pass keeps up to date and which outlives the run.
void recordPass(const pass_position_t *pass);
void recordErase(bool confirmed);
// A page of the pass is done (counted in the pass's position); replyBytes: the
// bytes of the board's answer, where they tell the verdict apart (a verify's
// short reply); -1 when not told.
void recordPage(int page, page_verdict_t verdict, int replyBytes = -1);
// The board did not answer the address of page: the run fails out of sync
// (or for a port that is gone) at that page.
void recordOutOfSync(int page);
// The board's timing as the host accounted for it: an answer that came after
// its window (by lateMs), bytes that belonged to no command.
void recordLateAnswer(int lateMs);
void recordOutOfTurn(int bytes);
// Says text on standard error (after what standard output holds, led by
// "chexflash: "), keeps it in the record and tells the event stream.
void recordNote(const char *text);
// Why the run fails, in words an operator understands, told once by the step
// that decides it.  The first failure stands: what the run meets after it
// follows from it.  A run that fails with none told is summed up from its pass
// (the erase, the first failed page); an interrupt is told as such.
void recordFailure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The end of the run: writes the record (once) and returns the exit status,
// which is 1 instead of 0 when the record could not be written.
int recordExit(int status);
// The same for a run that an interrupt from the user ends.
int recordInterrupted(int status);
