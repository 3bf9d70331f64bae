// The serial link: one port, opened by name, moving bytes one at a time under
// fixed time-outs.  The port lives in this module's state; callers never see it.
#pragma once

#include "helper.h"
#include "link_timing.h"

// Opens and configures the port.  1 when open (even if a configuration step
// failed), -1 when the system refused to open it.
int OpenSerialPort(const char *sCommPortName);
// 1 when the port took the speed, 0 when it refused it or its line state
// could not be read.
int SetBaudRate(uint32_t rate);
// Whether the last SetBaudRate failed because the line state could not be read.
bool BaudStateUnreadable();
// Sends the bytes of a zero-terminated string, without the terminator.
void send_message(const uint8_t *s);
void send_message(const char *s);
// The same, returning how many bytes went out; *failed is set, and the
// rest not offered, when a write call failed (the port is gone).
int send_message_counted(const char *s, bool *failed);
// Sends exactly len bytes, zero bytes included.
void send_message2(const uint8_t *buf, int len);
// Reads up to cnt bytes into buf, stopping at the first byte that does not
// arrive within the read time-out.  Returns the count received, or -1 when a
// read failed.  Never terminates or clears buf.
int read_message(int cnt, uint8_t *buf);
// Runs exactly count passes: drop one waiting byte if there is one, pause 1 ms.
void EmptyInput(int count);
// Drops the bytes already waiting (at most 512), without pausing, and
// returns how many: whatever was received before a command goes out cannot
// be its answer.
int DropWaitingInput();

// The port's adapter latency in milliseconds as the system tells it, -1
// where it does not (the link then allows kDefaultAdapterLatencyMs for it).
int AdapterLatencyMs();

// The line clock, on the clock of serial_now_us: when every byte written so
// far will have crossed the line.  The board can have a command only then.
long long LineClearAtUs();
// What is known of the line: 1 its bytes take their time to cross (the line
// clock holds), -1 they cross at once (a bare pseudo-terminal), 0 not known
// yet.  Set on opening from what the system tells, then from what is seen.
int LineTimed();
void SetLineTimed(int known);
// One byte's time on the line at the speed set (start, 8 data, stop bits).
long long ByteTimeUs();
// What the first byte of an answer is allowed on top of the read time-out,
// for a USB adapter that holds received bytes until its latency timer runs out.
long long AdapterAllowanceUs();
// Reads one byte, waiting until deadlineUs (serial_now_us clock) but at least
// the read time-out, and at most kMaxByteWaitUs.  1 when a byte came, 0 when none came, -1 when the read
// failed.
int ReadByteUntil(uint8_t *c, long long deadlineUs);

// Used inside the module; exposed for tests.
bool bSetupDevice();
int WriteSerialChar(int c);
uint32_t ChkSerialInput();
int ReadSerialChar(uint8_t *buf);
// The name given to the last OpenSerialPort.
const char *SerialPortName();
