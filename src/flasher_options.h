// The loader's options: the port, its speed, the command word and the image
// file, as the command line gives them, and the usage text.
#pragma once

struct rs232_t {
    int baudrate;      // line speed in bits per second
    const char *port;  // serial device name (borrowed from argv or a literal)
};

extern rs232_t rs232;
extern const char *command;
extern const char *fileName;

int processParam(int argc, char *argv[]);
void usage(const char *bin_name);
