// The order in which serial ports are listed, the same on every system.
#pragma once

#include <cstdlib>

// Names in order, numbers compared as numbers: ttyS2 before ttyS10, COM2
// before COM10.
inline bool serial_port_name_less(const char *a, const char *b) {
    while (*a != '\0' && *b != '\0') {
        if (*a >= '0' && *a <= '9' && *b >= '0' && *b <= '9') {
            char *endA = nullptr;
            char *endB = nullptr;
            const unsigned long long na = std::strtoull(a, &endA, 10);
            const unsigned long long nb = std::strtoull(b, &endB, 10);
            if (na != nb) return na < nb;
            a = endA;
            b = endB;
            continue;
        }
        if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
        ++a;
        ++b;
    }
    return *a == '\0' && *b != '\0';
}
