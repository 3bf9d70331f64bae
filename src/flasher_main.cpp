// Entry point and run sequence.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "flasher.h"
#include "flasher_guard.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace {

// Loads the -f file and lists its pages; returns an exit status, or -1 to go on.
int loadImage() {
    // A directory opens as a stream on some systems but reads as nothing.
    std::error_code ec;
    std::FILE *stream = std::filesystem::is_directory(fileName, ec) ? nullptr : std::fopen(fileName, "r");
    if (stream == nullptr) {
        std::printf("Can't open file: %s\r\n", fileName);
        return kExitFailure;
    }
    const int checksumErrors = loadChexFile(stream);
    std::fclose(stream);
    print_hexFile_Statistics();
    // A board is never programmed from an image with holes in it.
    if (checksumErrors > 0 && std::strcmp(command, "write") == 0) {
        std::printf("%d line(s) of the chex file failed their checksum: nothing will be written\r\n",
                    checksumErrors);
        return kExitFailure;
    }
    return -1;
}

}  // namespace

int main(int argc, char *argv[]) {
    console_init();
    interrupt_install();
    rs232.baudrate = 19200;
    rs232.port = "/dev/ttyS0";
    processParam(argc, argv);

    const char *bin_name = argc > 0 && argv[0] != nullptr ? argv[0] : "chexflash";
    if (command == nullptr) {
        usage(bin_name);
        std::printf("Command is missing\r\n ");
        return kExitUsage;
    }
    if (fileName != nullptr) {
        const int status = loadImage();
        if (status >= 0) return status;
    }

    stopIfInterrupted(kStageBeforePort);
    if (init_serialPort(&rs232) < 0) return kExitFailure;
    warnOtherPortUsers(rs232.port);
    if (std::strcmp(command, "flood") == 0) {
        std::printf("Flood serial port\r\n ");
        serialFlood();
    }
    return dispatchCommand(bin_name);
}
