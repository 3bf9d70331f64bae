// The operating system's serial port, one operation per system call that the
// serial link relies on.  One implementation file per system:
// serial_posix.cpp and serial_win32.cpp.
//
// Results follow the system's convention: operations that "succeed or fail"
// return nonzero on success and zero on failure.
#pragma once

#include <cstddef>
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
// refused (serial_last_error says busy).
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
// Closes the port and gives up the exclusive use of it, and of the adapter's
// low latency (see serial_rx_latency_ms).
void serial_close(serial_handle_t h);
// How long, in milliseconds, the port's USB adapter may hold received bytes
// before it hands them to the host (its latency timer), or -1 where the
// system does not tell.  On opening, the adapter has been asked to lower it
// for as long as the port is open, where the system lets any user do so.
int serial_rx_latency_ms(serial_handle_t h);
void serial_sleep_us(uint32_t us);

// The system's text for the last failed call, allocated by the system (or
// null when it has none); release it with serial_free_error_text.
char *serial_last_error_text();
void serial_free_error_text(char *text);

// What a failed open or set-up means to a user, so that callers can explain
// it without knowing the system's error codes.
enum class serial_error_t : uint8_t {
    none,        // no call has failed
    no_device,   // there is no port of that name
    permission,  // the user may not open it
    busy,        // another program holds it
    not_a_port,  // the device is no serial port (a file, /dev/null)
    other,
};

// The class of the last failed call, and the system's text for it (no line
// end) in text, at most size bytes, always terminated.
serial_error_t serial_last_error(char *text, std::size_t size);

// Why the user may not open a device, for a hint that is true: a group to
// join (one that may read and write it), a group joined since this session
// began, the owner and mode when no group helps, or the folder on the path
// that lets the user no further.
struct serial_access_t {
    enum class kind_t : uint8_t { join_group, log_in_again, owner_and_mode, folder } kind;
    char group[64];
    char owner[64];
    char folder[256];
    unsigned mode;  // of the device, or of the folder
};
// False where the system has no such thing or nothing could be found out.
bool serial_access_hint(const char *name, serial_access_t *hint);

// A serial port present on this machine.
struct serial_port_info_t {
    char name[192];   // what to give to -p
    char device[64];  // the device a link leads to; empty when name is the device
};
constexpr int kSerialMaxPorts = 64;

// The serial ports present, sorted by name (numbers in numeric order), at most
// max of them; returns how many were stored.  Nothing is opened that a
// system description can answer for.
int serial_list_ports(serial_port_info_t *ports, int max);
// Linux: the latency timer of the USB serial device behind the device file
// name (links followed), looking below sys_root (for /sys); -1 when there is
// none.
int serial_latency_timer_under(const char *sys_root, const char *name);
// Linux: the same, looking below dev_root (for /dev) and sys_root (for /sys).
int serial_list_ports_under(const char *dev_root, const char *sys_root, serial_port_info_t *ports, int max);
// The stable name of the device behind `port`: the link to it below
// /dev/serial/by-id that udev makes for a USB adapter (the first in order when
// there are several).  False when it has none, and on systems without such
// names.
bool serial_port_by_id(const char *port, char *name, std::size_t size);
// Linux: the same, looking below dev_root (for /dev).
bool serial_port_by_id_under(const char *dev_root, const char *port, char *name, std::size_t size);
