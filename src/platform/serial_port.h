// The operating system's serial port, one operation per system call that the
// serial link relies on.  One implementation file per system:
// serial_posix.cpp and serial_win32.cpp.
//
// Results follow the system's convention: operations that "succeed or fail"
// return nonzero on success and zero on failure.
#pragma once

#include <cstdint>

// An open port.  kSerialInvalid marks a port that could not be opened.
using serial_handle_t = std::intptr_t;
constexpr serial_handle_t kSerialInvalid = -1;

// Time-outs in milliseconds, with the meaning of the Windows COMMTIMEOUTS
// record: a read of n bytes waits at most ReadTotalTimeoutMultiplier * n +
// ReadTotalTimeoutConstant, a write likewise.
struct serial_timeouts_t {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};

// Line state, with the fields of the Windows DCB record that the link sets.
// `native` carries the system's own record as read, so that applying a state
// leaves every field not listed here as the port reported it.
struct serial_state_t {
    uint32_t BaudRate;
    uint8_t ByteSize;        // data bits
    uint8_t Parity;          // 0: none
    uint8_t StopBits;        // 0: one stop bit
    bool fParity;            // parity checking on input
    bool fOutxCtsFlow;       // output held by CTS
    bool fOutxDsrFlow;       // output held by DSR
    uint8_t fDtrControl;     // 0: DTR off
    bool fDsrSensitivity;    // input gated by DSR
    bool fOutX;              // XON/XOFF on output
    bool fInX;               // XON/XOFF on input
    bool fErrorChar;         // replace bytes with parity errors
    bool fNull;              // discard received zero bytes
    uint8_t fRtsControl;     // 0: RTS off
    bool fAbortOnError;      // abort reads and writes on a line error
    alignas(8) unsigned char native[96];
};

constexpr uint8_t kSerialNoParity = 0;
constexpr uint8_t kSerialOneStopBit = 0;
constexpr uint8_t kSerialDtrDisable = 0;
constexpr uint8_t kSerialRtsDisable = 0;

// Opens an existing device for reading and writing, synchronous, for this
// program alone while it is open: a port that another program holds is
// refused (serial_last_error_busy tells).
serial_handle_t serial_open(const char *name);
int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t);
int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *t);
int serial_get_state(serial_handle_t h, serial_state_t *s);
// Refuses a state the port cannot take, such as a speed it does not support.
int serial_set_state(serial_handle_t h, const serial_state_t *s);
// Writes one byte, waiting at most the write time-out for room.  Nonzero when
// the call completed; *written is 1 when the byte went out, 0 on time-out.
int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written);
// Reads one byte, waiting at most the read time-out plus extra_us
// microseconds.  Zero when the call failed; otherwise *got is 1 when a byte
// arrived and 0 on time-out.  A byte that is already there is taken at once.
int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, uint32_t extra_us = 0);
// Bytes received and waiting; also clears the port's error state.  Nonzero
// on success; on failure *errors and *in_queue are left as they were.
int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue);
// Closes the port and gives up the exclusive use of it.
void serial_close(serial_handle_t h);
void serial_sleep_us(uint32_t us);

// Nonzero when the last failed call found the port in use by another program.
int serial_last_error_busy();
// The system's text for the last failed call, allocated by the system (or
// null when it has none); release it with serial_free_error_text.
char *serial_last_error_text();
void serial_free_error_text(char *text);
