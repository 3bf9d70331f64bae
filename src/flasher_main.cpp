// Entry point and run sequence.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "board_layout.h"
#include "flasher_image.h"
#include "flasher_options.h"
#include "flasher_port.h"
#include "interrupt_report.h"
#include "page_image.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/timer_slack.h"
#include "port_messages.h"
#include "run_record.h"

namespace {

// One stdout line per kind of fault that makes the image incomplete.
void printImageFaults(const chex_faults_t &f, const char *outcome) {
    const struct {
        int count;
        const char *what;
    } kinds[] = {
        {f.checksumErrors, "line(s) of the chex file failed their checksum"},
        {f.badLengths, "line(s) of the chex file have the wrong length"},
        {f.notChex, "line(s) of the chex file do not start with the token C"},
        {f.otherTypes, "line(s) of the chex file are records of another type than data"},
        {f.badPageCodes, "page code(s) of the chex file have a character that is not a hex digit"},
        {f.shortPageCodes, "page code(s) of the chex file are not 8 hex digits long"},
    };
    for (const auto &k : kinds) {
        if (k.count > 0) std::printf("%d %s: %s\r\n", k.count, k.what, outcome);
    }
}

// Loads the image, from the -f file or from standard input, and lists its
// pages; returns an exit status, or -1 to go on.
int loadImage(bool fromStdin) {
    // Opening a FIFO may wait for a writer: what was printed shows meanwhile.
    std::fflush(stdout);
    std::FILE *stream = stdin;
    if (!fromStdin) {
        // A directory opens as a stream on some systems but reads as nothing.
        std::error_code ec;
        stream = std::filesystem::is_directory(fileName, ec) ? nullptr : std::fopen(fileName, "r");
    }
    if (stream == nullptr) {
        // Opening a FIFO waits for a writer; an interrupt ends that wait.
        stopIfInterrupted(run_stage_t::before_port);
        recordImage(nullptr, false, 0, 0);
        recordFailure("the image file cannot be opened");
        std::printf("Can't open file: %s\r\n", fileName);
        return kExitFailure;
    }
    loadChexFile(stream, &imageFaults);
    const int firmwarePages = presentPages(kFirmwarePages);
    recordImage(stream, imageWhole(imageFaults), firmwarePages, presentPages(kPageCount) - firmwarePages);
    if (!fromStdin) std::fclose(stream);
    print_hexFile_Statistics();
    if (imageWhole(imageFaults)) return -1;
    // A board is never programmed from an image with holes in it, nor with a
    // page code made up from a damaged one; a verify of it cannot pass.
    if (std::strcmp(command, "write") == 0) {
        printImageFaults(imageFaults, "nothing will be written");
        recordFailure("the image did not load whole: nothing written");
        return kExitFailure;
    }
    if (std::strcmp(command, "verify") == 0) printImageFaults(imageFaults, "this verify cannot pass");
    return -1;
}

// How long standard input may keep a write or a verify waiting for the
// first byte of its image, and how often an interrupt is looked for then.
constexpr int kStdinWaitMs = 60000;
constexpr int kStdinPollMs = 100;

// Where the image comes from.  Without -f, a write or a verify reads it from
// standard input, as the usage text shows, unless a person sits there: a
// write from a terminal has no image and is refused before the port is
// touched.  An input that ends at once (/dev/null) holds no image, and the
// run goes on without one.  Returns an exit status, or -1 to go on;
// *fromStdin tells whether the image is on standard input.
int chooseImageSource(bool *fromStdin) {
    *fromStdin = false;
    const bool write = std::strcmp(command, "write") == 0;
    if (fileName != nullptr || (!write && std::strcmp(command, "verify") != 0)) return -1;
    std::fflush(stdout);
    if (console_stdin_is_terminal()) {
        if (!write) return -1;
        std::fputs("chexflash: no image to write: give the chex file with -f FILE, or on standard input (< FILE)\n",
                   stderr);
        recordFailure("no image to write");
        return kExitUsage;
    }
    for (int waited = 0; !console_stdin_wait(kStdinPollMs); waited += kStdinPollMs) {
        stopIfInterrupted(run_stage_t::before_port);
        if (waited >= kStdinWaitMs) {
            std::fprintf(stderr,
                         "chexflash: nothing came on standard input for %d s: give the chex file with -f FILE, or an "
                         "input that ends for no image\n",
                         kStdinWaitMs / 1000);
            recordFailure("no image came on standard input");
            return kExitFailure;
        }
    }
    const int first = std::getc(stdin);
    if (first == EOF) return -1;
    std::ungetc(first, stdin);
    *fromStdin = true;
    return -1;
}

// The erase of page 503 is a write's first step, with or without pages.
void warnIfOnlyErase() {
    if (presentPages(kFirmwarePages) > 0) return;
    std::fflush(stdout);
    std::fputs("chexflash: the image holds no firmware page: this write only erases page 503\n", stderr);
}

// --help, --version and --list-ports answer at once and end the run, before
// the options are scanned and without touching a port.  Returns the exit
// status, or -1 when none of them was given.
int infoOption(int argc, char *argv[], const char *bin_name) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr) continue;
        if (std::strcmp(arg, "--help") == 0) {
            usage(bin_name);
            std::puts("\tOther flags:\r");
            std::puts("\t\t-f file: the chex file to load\r");
            std::puts("\t\t--list-ports: the serial ports present\r");
            std::puts("\t\t--log file: append a record of the run to file (JSON Lines)\r");
            std::puts("\t\t--events file: write the run's events to file as they happen (JSON Lines)\r");
            std::puts("\t\t--help, --version\r");
            return kExitOk;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("chexflash %s\n", CHEXFLASH_VERSION);
            return kExitOk;
        }
        if (std::strcmp(arg, "--list-ports") == 0) {
            printSerialPorts(stdout, "");
            return kExitOk;
        }
    }
    return -1;
}

// The record and the interrupt report learn what the options asked for.
void tellOptions() {
    recordOptions(command, rs232.port, rs232.baudrate);
    interruptCommand(command);
}

}  // namespace

// The whole run; returns its exit status.
static int run(int argc, char *argv[]) {
    console_init();
    timer_slack_minimise();
    const char *bin_name = argc > 0 && argv[0] != nullptr ? argv[0] : "chexflash";
    const int info = infoOption(argc, argv, bin_name);
    if (info >= 0) return info;
    const int logFailure = recordStart(&argc, argv);
    tellOptions();
    if (logFailure >= 0) return logFailure;
    interrupt_install("chexflash");
    rs232.baudrate = 19200;
    rs232.port = "/dev/ttyS0";
    const int scanned = processParam(argc, argv);
    tellOptions();
    if (scanned != 0) {
        recordFailure("the name after -f starts with '-': no image");
        return kExitUsage;
    }

    if (command == nullptr) {
        usage(bin_name);
        std::printf("Command is missing\r\n ");
        recordFailure("no command given");
        return kExitUsage;
    }
    bool fromStdin = false;
    const int source = chooseImageSource(&fromStdin);
    if (source >= 0) return source;
    recordImageSource(fromStdin ? "-" : fileName);
    if (fileName != nullptr || fromStdin) {
        const int status = loadImage(fromStdin);
        if (status >= 0) return status;
    }

    if (std::strcmp(command, "write") == 0) warnIfOnlyErase();
    warnIfSpeedTooLow(rs232.baudrate);
    stopIfInterrupted(run_stage_t::before_port);
    const int port = init_serialPort(&rs232);
    recordPort(port);
    if (port < 0) return kExitFailure;
    warnOtherPortUsers(rs232.port);
    warnAdapterLatency(rs232.port);
    if (std::strcmp(command, "flood") == 0) {
        std::printf("Flood serial port\r\n ");
        serialFlood();
    }
    return dispatchCommand(bin_name);
}

int main(int argc, char *argv[]) { return recordExit(run(argc, argv)); }
