// Times reads on a silent line: opens the port named by the first argument,
// reads one byte as many times as the second argument says, each until the
// loader's read time-out and the adapter's allowance of the third
// argument (in milliseconds) have passed, and prints each
// read's cost in microseconds, one a line, after a first line "tick N": the
// timer's tick as the port measured it.  A read that gets a byte prints
// "byte".  Run under a preloaded coarse timer, it shows what the timer's
// tick adds to a time-out.
#include <cstdio>
#include <cstdlib>

#include "link_timing.h"
#include "platform/serial_port.h"
#include "platform/timer_slack.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: read_timer PORT COUNT ALLOWANCE_MS\n");
        return 2;
    }
    timer_slack_minimise();
    serial_handle_t port = serial_open(argv[1]);
    if (port == kSerialInvalid) {
        std::fprintf(stderr, "read_timer: cannot open %s\n", argv[1]);
        return 1;
    }
    const serial_timeouts_t timeouts = {kReadIntervalTimeout, kReadTotalTimeoutMultiplier, kReadTotalTimeoutConstant,
                                        kWriteTotalTimeoutMultiplier, kWriteTotalTimeoutConstant};
    if (!serial_set_timeouts(port, &timeouts)) return 1;
    std::printf("tick %lld\n", serial_timer_tick_us());
    const int count = std::atoi(argv[2]);
    const long long allowanceUs = std::atoll(argv[3]) * 1000;
    for (int i = 0; i < count; ++i) {
        const long long start = serial_now_us();
        uint8_t c = 0;
        uint32_t got = 0;
        if (!serial_read_byte(port, &c, &got, start + linkWindowUs(allowanceUs))) return 1;
        if (got != 0) {
            std::puts("byte");
        } else {
            std::printf("%lld\n", serial_now_us() - start);
        }
        std::fflush(stdout);
    }
    serial_close(port);
    return 0;
}
