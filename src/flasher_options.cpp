// Option scanning and the usage text.
#include "flasher_options.h"

#include <cctype>
#include <cstdio>

#include "run_record.h"
#include "speed.h"

rs232_t rs232 = {19200, "/dev/ttyS0"};
const char *command = nullptr;
const char *fileName = nullptr;

namespace {

// -f followed by an option-like word: the file would be lost without a word
// and the run would go on without its image.
void refuseFileOption(const char *word) {
    std::fflush(stdout);
    if (word[1] == '\0') {
        std::fprintf(stderr,
                     "chexflash: -f is followed by -, which is read as an option: to read the image from standard "
                     "input, leave -f out (< FILE)\n");
    } else {
        std::fprintf(stderr,
                     "chexflash: -f is followed by %s, which is read as an option: name a file that starts with '-' "
                     "as ./%s\n",
                     word, word);
    }
}

}  // namespace

// Returns 0, or kExitUsage (the reason on standard error) when -f is
// followed by a word that starts with '-': no file can be named so.
int processParam(int argc, char *argv[]) {
    std::printf("argc: %d \r\n", argc);
    char pending = '0';
    int status = 0;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr) continue;
        if (arg[0] == '-') {
            if (pending == 'f' && status == 0) {
                refuseFileOption(arg);
                status = kExitUsage;
            }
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
    return status;
}

void usage(const char *bin_name) {
    std::printf("usage:\n\t%s [flags]  < chex_file \r\n", bin_name);
    std::puts("\tOptional flags:\r");
    std::puts("\t\t-p port: default: /dev/ttyS0\r");
    std::puts("\t\t-s speed: default: 19200\r");
    std::puts("\tMandatory flag:\r");
    std::puts("\t\t-c command: [verify|write|flood]\r");
}
