// The line speed as an option gives it.
#include "speed.h"

#include <cctype>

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
