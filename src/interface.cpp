// The serial link, written against the platform's serial port operations.
#include "interface.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/serial_port.h"

namespace {

serial_handle_t hDevice = kSerialInvalid;
std::string sCommName;  // kept whole for the reopen after a failed read
serial_line_t Dcb;
uint32_t save_baud_rate = 0;
uint32_t lpErrors = 0;
uint32_t cbInQue = 0;          // waiting-byte count of the last successful check
bool stateUnreadable = false;  // the last SetBaudRate could not read the line state
unsigned readFailures = 0;     // failed reads reported by ReadSerialChar

// The line clock: the moment, in nanoseconds on serial_now_us's clock, every
// byte written so far will have crossed the line.  A write() returns once the
// system or a USB adapter has buffered the byte, long before it reaches the
// board; the board can only answer a command it has received, so the wait for
// an answer counts from here.
long long lineClockNs = 0;

// The adapter's latency as the system tells it (-1 unknown), for the
// allowance of an answer's first byte.  Only an answer that does not come
// costs it: a byte that comes sooner is taken at once.
int adapterLatencyMs = -1;
int lineTimed = 0;  // see LineTimed()

long long byteTimeNs() { return lineByteTimeNs(save_baud_rate); }

}  // namespace

const char *SerialPortName() { return sCommName.c_str(); }

int OpenSerialPort(const char *sCommPortName) {
    // Copied before anything else, so that the name may point into sCommName.
    std::string name(sCommPortName != nullptr ? sCommPortName : "");
    sCommName.swap(name);
    // One port at a time: a handle that a new open replaces is released.
    if (hDevice != kSerialInvalid) serial_close(hDevice);
    hDevice = serial_open(sCommName.c_str());
    if (hDevice == kSerialInvalid) return -1;
    adapterLatencyMs = serial_rx_latency_ms(hDevice);
    lineTimed = serial_line_timed(hDevice) ? 1 : 0;
    bSetupDevice();
    return 1;
}

int AdapterLatencyMs() { return adapterLatencyMs; }

bool bSetupDevice() {
    serial_timeouts_t timeouts;
    if (!serial_get_timeouts(hDevice, &timeouts)) return false;
    timeouts.readIntervalMs = kReadIntervalTimeout;
    timeouts.readPerByteMs = kReadTotalTimeoutMultiplier;
    timeouts.readConstantMs = kReadTotalTimeoutConstant;
    timeouts.writePerByteMs = kWriteTotalTimeoutMultiplier;
    timeouts.writeConstantMs = kWriteTotalTimeoutConstant;
    if (!serial_set_timeouts(hDevice, &timeouts)) return false;

    // 8 data bits, no parity, one stop bit, no flow control, DTR and RTS
    // off; the speed and whatever is not named stay as the port has them.
    serial_line_t state;
    if (!serial_get_line(hDevice, &state)) return false;
    state.dataBits = 8;
    state.parity = serial_parity_t::none;
    state.parityCheck = false;
    state.stopBits = serial_stop_bits_t::one;
    state.flow = serial_flow_t::none;
    state.dtr = serial_dtr_t::off;
    state.rts = serial_rts_t::off;
    state.dsrGatesInput = false;
    state.markParityErrors = false;
    state.dropNulls = false;
    state.abortOnError = false;
    return serial_set_line(hDevice, &state) != 0;
}

int SetBaudRate(uint32_t rate) {
    save_baud_rate = rate;
    // A state that could not be read is not applied: it would carry zeroes
    // for every field the port did not report.
    stateUnreadable = serial_get_line(hDevice, &Dcb) == 0;
    if (stateUnreadable) return 0;
    Dcb.baudRate = rate;
    return serial_set_line(hDevice, &Dcb) ? 1 : 0;
}

bool BaudStateUnreadable() { return stateUnreadable; }

namespace {

// One byte; false when the write call failed.  *written is 0 when the write
// time-out expired first.
//
// The byte may start to cross as soon as the call begins: the line clock
// counts from then, not from the call's return, which comes later when this
// process is held up inside it.  The clock tells the earliest the board can
// have a command, and a late stamp would make its answer look early.
bool writeByte(uint8_t c, uint32_t *written) {
    *written = 0;
    const long long offered = serial_now_us() * 1000;
    if (!serial_write_byte(hDevice, c, written)) return false;
    if (*written == 1) {
        lineClockNs = std::min(std::max(lineClockNs, offered) + byteTimeNs(), offered + kMaxLineAheadUs * 1000);
    }
    return true;
}

}  // namespace

int WriteSerialChar(int c) {
    uint32_t written = 0;
    return writeByte(static_cast<uint8_t>(c & 0xFF), &written) ? 0 : 1;
}

int send_message_counted(const char *s, bool *failed) {
    int sent = 0;
    *failed = false;
    for (; *s != '\0'; ++s) {
        uint32_t written = 0;
        if (!writeByte(static_cast<uint8_t>(*s), &written)) {
            *failed = true;
            break;
        }
        sent += static_cast<int>(written);
    }
    return sent;
}

void send_message(const uint8_t *s) {
    if (s == nullptr) return;
    for (; *s != 0; ++s) WriteSerialChar(*s);
}

void send_message(const char *s) { send_message(reinterpret_cast<const uint8_t *>(s)); }

void send_message2(const uint8_t *buf, int len) {
    for (int i = 0; i < len; ++i) WriteSerialChar(buf[i]);
}

int read_message(int cnt, uint8_t *buf) {
    if (cnt <= 0) return 0;
    // Whatever the program printed should be on screen while it waits.
    std::fflush(stdout);
    // The first byte's time-out counts from when the command has crossed the
    // line, and allows for the adapter; a byte that comes sooner is taken at
    // once.  Later bytes follow each other and keep the plain time-out.
    int received = 0;
    for (int i = 0; i < cnt; ++i) {
        uint32_t got = 0;
        const long long now = serial_now_us();
        const long long deadline =
            i == 0 ? replyDeadlineUs(std::max(LineClearAtUs(), now), AdapterAllowanceUs()) : nextByteDeadlineUs(now);
        if (!serial_read_byte(hDevice, &buf[i], &got, deadline)) return -1;
        if (got == 0) break;
        received += static_cast<int>(got);
    }
    return received;
}

uint32_t ChkSerialInput() {
    uint32_t waiting = cbInQue;
    if (serial_clear_error(hDevice, &lpErrors, &waiting)) cbInQue = waiting;
    return cbInQue;
}

namespace {

// Reads one byte within the read time-out: 1 when one came, 0 when none
// did.  A failed read is reported and the port opened again: 0.
int takeByte(uint8_t *buf) {
    uint32_t got = 0;
    if (serial_read_byte(hDevice, buf, &got, nextByteDeadlineUs(serial_now_us()))) return got == 1 ? 1 : 0;

    ++readFailures;
    std::puts("Bad read result");
    char *lpMsgBuf = serial_last_error_text();
    std::puts(lpMsgBuf != nullptr ? lpMsgBuf : "(no text for this error)");
    serial_free_error_text(lpMsgBuf);
    // OpenSerialPort closes the failed handle, copies the name before it
    // opens, and reconfigures the port.
    OpenSerialPort(sCommName.c_str());
    SetBaudRate(save_baud_rate);
    return 0;
}

}  // namespace

int ReadSerialChar(uint8_t *buf) {
    takeByte(buf);
    return 1;
}

namespace {

// Drops one waiting byte, if there is one.
void dropOneWaitingByte() {
    if (ChkSerialInput() > 0) {
        uint8_t scratch = 0;
        ReadSerialChar(&scratch);
    }
}

}  // namespace

// The passes keep to one schedule from the start: pass i pauses until
// (i + 1) ms after it, rather than for 1 ms from its own late wake-up.  A
// pause ends late (timer slack, scheduling, a coarse timer that wakes on its
// tick of 10 to 16 ms), and the passes after a late one catch up without
// pausing: the drain takes count ms, not count wake-ups, and never less.
void EmptyInput(int count) {
    if (count > 0) std::fflush(stdout);
    const long long start = serial_now_us();
    for (int i = 0; i < count; ++i) {
        dropOneWaitingByte();
        const long long left = start + (i + 1) * kDrainPassUs - serial_now_us();
        if (left > 0) serial_sleep_us(static_cast<uint32_t>(left));
    }
}

int DropWaitingInput() {
    // A port that fails a read (an adapter unplugged) reports it once, not
    // once for every byte it claimed to hold.
    const uint32_t waiting = ChkSerialInput();
    const unsigned failuresBefore = readFailures;
    int dropped = 0;
    // Only bytes taken count: a count that the read does not bear out (one
    // cut short by an interrupt) is no byte from the board.
    for (uint32_t i = 0; i < waiting && i < static_cast<uint32_t>(kMaxDroppedBytes) && readFailures == failuresBefore;
         ++i) {
        uint8_t scratch = 0;
        if (takeByte(&scratch) == 0) break;
        ++dropped;
    }
    return dropped;
}

int LineTimed() { return lineTimed; }

void SetLineTimed(int known) { lineTimed = known; }

long long LineClearAtUs() { return lineClockNs / 1000; }

long long ByteTimeUs() { return byteTimeNs() / 1000; }

long long AdapterAllowanceUs() { return linkAllowanceUs(adapterLatencyMs); }

int ReadByteUntil(uint8_t *c, long long deadlineUs) {
    std::fflush(stdout);
    const long long now = serial_now_us();
    uint32_t got = 0;
    if (!serial_read_byte(hDevice, c, &got, std::clamp(deadlineUs, nextByteDeadlineUs(now), now + kMaxByteWaitUs)))
        return -1;
    return got == 1 ? 1 : 0;
}
