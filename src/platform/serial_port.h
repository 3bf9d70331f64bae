// The operating system's serial port: the one header the serial link and the
// port messages use.  The settings are the program's own (no system's record
// shows through); each system maps them to its own.  One file per concern and
// system:
//   serial_io_linux.cpp, serial_io_win32.cpp      open, close, time-outs, bytes
//   serial_line_linux.cpp, serial_line_win32.cpp  line settings (termios2, DCB)
//   serial_speed_linux.cpp                        any speed on Linux (termios2)
//   serial_errors_linux.cpp, serial_errors_win32.cpp  error classes and texts,
//                                                  the facts behind access hints
//   serial_ports_linux.cpp, serial_ports_win32.cpp  the ports present
// serial_port_linux.h and serial_port_win32.h hold each system's private
// record of an open port.
//
// Results follow the system's convention: operations that "succeed or fail"
// return nonzero on success and zero on failure.
#pragma once

#include <cstddef>
#include <cstdint>

// An open port.  Each system defines the record: the descriptor, the
// time-outs and the terminal settings found when the port was opened, which
// are put back when it is closed and when the process ends.  kSerialInvalid
// marks a port that could not be opened.
struct serial_port_t;
using serial_handle_t = serial_port_t *;
constexpr serial_handle_t kSerialInvalid = nullptr;

// Time-outs in milliseconds: a write of n bytes waits at most writePerByteMs
// * n + writeConstantMs; the read fields are the system's own read time-outs
// (serial_read_byte waits until a deadline instead), kept so that a port is
// put back as it was found.
struct serial_timeouts_t {
    uint32_t readIntervalMs;
    uint32_t readPerByteMs;
    uint32_t readConstantMs;
    uint32_t writePerByteMs;
    uint32_t writeConstantMs;
};

enum class serial_parity_t : uint8_t { none, odd, even, mark, space };
enum class serial_stop_bits_t : uint8_t { one, one_and_half, two };
// A modem control line: held low, held high, or driven by the flow control.
enum class serial_dtr_t : uint8_t { off, on, flow_control };
enum class serial_rts_t : uint8_t { off, on, flow_control };
// Whose signal holds the output back.
enum class serial_flow_t : uint8_t { none, xon_xoff, rts_cts, dtr_dsr };

// The line settings.  Applying them changes only what is named here: every
// other setting of the port stays as the port had it.
struct serial_line_t {
    uint32_t baudRate;
    uint8_t dataBits;
    serial_parity_t parity;
    bool parityCheck;  // input checked for parity errors
    serial_stop_bits_t stopBits;
    serial_flow_t flow;
    serial_dtr_t dtr;
    serial_rts_t rts;
    bool dsrGatesInput;     // input taken only while DSR is high
    bool markParityErrors;  // bytes with parity errors marked or replaced
    bool dropNulls;         // received zero bytes discarded
    bool abortOnError;      // a line error aborts reads and writes
};

// Opens an existing device for reading and writing, synchronous, for this
// program alone while it is open: a port that another program holds is
// refused (serial_last_error says busy).
serial_handle_t serial_open(const char *name);
int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t);
int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *t);
int serial_get_line(serial_handle_t h, serial_line_t *line);
// Refuses settings the port cannot take, such as a speed it does not support.
int serial_set_line(serial_handle_t h, const serial_line_t *line);
// Writes one byte, waiting at most the write time-out for room.  Nonzero when
// the call completed; *written is 1 when the byte went out, 0 on time-out.
int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written);
// Reads one byte, waiting until deadline_us (serial_now_us's clock; one that
// has passed is now), and for the time this process was seen not to run
// besides (serial_wait.h).  Zero when the call failed; otherwise *got is 1
// when a byte arrived and 0 on time-out.  A byte that is already there is
// taken at once.  How long to wait is the caller's: the port's read
// time-outs play no part.
int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, long long deadline_us);
// Bytes received and waiting; also clears the port's error state.  Nonzero
// on success; on failure *errors and *in_queue are left as they were.
int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue);
// Puts back the terminal settings found at open, gives up the exclusive use
// of the port and the adapter's low latency (see serial_rx_latency_ms), and
// closes it.  Ports still open when the process ends are put back the same
// way, also when a second interrupt ends it at once.
void serial_close(serial_handle_t h);
// How long, in milliseconds, the port's USB adapter may hold received bytes
// before it hands them to the host (its latency timer), or -1 where the
// system does not tell.  On opening, the adapter has been asked to lower it
// for as long as the port is open, where the system lets any user do so.
int serial_rx_latency_ms(serial_handle_t h);
// 1 when the port is a serial line whose bytes take their time to cross it
// (10 bit-times a byte), so that the board can answer a command only once it
// has crossed; 0 where that is not known: a pseudo-terminal may carry bytes
// at once, or a program behind it may play the line.
int serial_line_timed(serial_handle_t h);
void serial_sleep_us(uint32_t us);
// Microseconds on the monotonic clock that every wait of the link is timed
// by: the read and sleep deadlines above, and the line clock built on them.
long long serial_now_us();
// How late a pause wakes up by the timer alone (its tick), in microseconds,
// as measured when the first port was opened; 0 before.
long long serial_timer_tick_us();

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
// False when the port of that name is no longer there (its USB adapter
// unplugged); true when it is, or the system cannot tell.
bool serial_port_present(const char *name);
