// Opening the port, and the flood test.
#include <cstdio>

#include "flasher.h"
#include "interface.h"

int init_serialPort(const rs232_t *r) {
    if (OpenSerialPort(r->port) < 0) {
        std::printf("Unable to open COM port : %s\r\n", r->port);
        return -1;
    }
    if (SetBaudRate(static_cast<uint32_t>(r->baudrate)) == 0) {
        std::printf("Unable to set %d baud", r->baudrate);
        return -2;
    }
    std::printf("Speed: %d \r\n", r->baudrate);
    std::printf("Port: %s \r\n", r->port);
    return 1;
}

void serialFlood() {
    static const char pattern[] = "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS";
    static_assert(sizeof pattern == 69 + 1, "the flood pattern is 69 letters");
    std::fflush(stdout);
    for (;;) send_message(pattern);
}
