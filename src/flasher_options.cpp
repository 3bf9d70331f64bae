// Option scanning and the usage text.
#include <cctype>
#include <cstdio>

#include "flasher.h"

rs232_t rs232 = {19200, "/dev/ttyS0"};
const char *command = nullptr;
const char *fileName = nullptr;

// Reads a speed the way atoi does (leading blanks, optional sign, digits up to
// the first non-digit), but reports 0 when the value does not fit an int, so
// that an oversized speed leaves the current one alone.
int parseSpeed(const char *text) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long value = 0;
    const long long limit = negative ? 2147483648LL : 2147483647LL;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        if (value > limit) return 0;
    }
    return static_cast<int>(negative ? -value : value);
}

int processParam(int argc, char *argv[]) {
    std::printf("argc: %d \r\n", argc);
    char pending = '0';
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr) continue;
        if (arg[0] == '-') {
            pending = arg[1];
            continue;
        }
        switch (pending) {
            case 'c':
                command = arg;
                break;
            case 'f':
                fileName = arg;
                break;
            case 'p':
                rs232.port = arg;
                break;
            case 's': {
                const int speed = parseSpeed(arg);
                if (speed != 0) rs232.baudrate = speed;
                break;
            }
            default:
                break;
        }
        pending = '0';
    }
    return 0;
}

void usage(const char *bin_name) {
    std::printf("usage:\n\t%s [flags]  < chex_file \r\n", bin_name);
    std::puts("\tOptional flags:\r");
    std::puts("\t\t-p port: default: /dev/ttyS0\r");
    std::puts("\t\t-s speed: default: 19200\r");
    std::puts("\tMandatory flag:\r");
    std::puts("\t\t-c command: [verify|write|flood]\r");
}
