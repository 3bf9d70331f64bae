// The serial port operations that a stand-in port without a device answers
// the same way whatever it plays: no system error, no ports to list, no
// timer tick, no terminal.  Shared by serial_fake.cpp and serial_virtual.cpp.
#include <cstdlib>

#include "platform/console.h"
#include "platform/serial_port.h"

long long serial_timer_tick_us() { return 0; }

void serial_free_error_text(char *text) { std::free(text); }

serial_error_t serial_last_error(char *text, std::size_t size) {
    if (size > 0) text[0] = '\0';
    return serial_error_t::none;
}

bool serial_access_hint(const char *, serial_access_t *) { return false; }

int serial_list_ports(serial_port_info_t *, int) { return 0; }

bool serial_port_by_id(const char *, char *, std::size_t) { return false; }

bool console_stdout_is_terminal() { return false; }
