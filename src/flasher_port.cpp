// Opening the port, the flood test and the command dispatch.
#include "flasher_port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_layout.h"
#include "flasher_device.h"
#include "flasher_flash.h"
#include "flasher_image.h"
#include "flasher_options.h"
#include "interface.h"
#include "interrupt_report.h"
#include "page_image.h"
#include "port_messages.h"
#include "run_record.h"

int init_serialPort(const rs232_t *r) {
    if (OpenSerialPort(r->port) < 0) {
        std::printf("Unable to open COM port : %s\r\n", r->port);
        explainOpenFailure(r->port);
        return -1;
    }
    // SetBaudRate reports failure as 0; the port has been opened by then but stays open, and the
    // distinct -2 lets the caller tell a refused speed from a port that would not open.
    if (SetBaudRate(static_cast<uint32_t>(r->baudrate)) == 0) {
        std::printf("Unable to set %d baud", r->baudrate);
        explainBaudFailure(r->port, r->baudrate);
        return -2;
    }
    std::printf("Speed: %d \r\n", r->baudrate);
    std::printf("Port: %s \r\n", r->port);
    return 1;
}

void serialFlood() {
    static const char pattern[] = "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS";
    // sizeof counts the terminating null, so 69 letters give 70; each send_message_counted call
    // pushes one burst of this pattern.
    static_assert(sizeof pattern == 69 + 1, "the flood pattern is 69 letters");
    std::fflush(stdout);
    // Ends by an interrupt from the user, or when the port is gone.  Only the
    // bytes that went out count.
    for (unsigned long long sent = 0;;) {
        // The interrupt is checked between bursts, so a flood stopped by the user reports the byte
        // count reached so far.
        stopFloodIfInterrupted(sent);
        bool failed = false;
        // The bytes of a failing burst that did go out are added before the failure is handled, so
        // the explanation and the record see the true total.
        sent += static_cast<unsigned long long>(send_message_counted(pattern, &failed));
        if (failed) {
            explainFloodFailure(rs232.port, sent);
            recordFailure(kFloodFailure, sent);
            // The function never returns, so the run ends here; recordExit is given the status
            // first so the run record is closed.
            std::exit(recordExit(kExitFailure));
        }
    }
}

int dispatchCommand(const char *bin_name) {
    int state = getState();
    // One retry only: a board that answers unknown twice falls into the default case below.
    if (state == kStateUnknown) state = getState();
    // The state is recorded before the interrupt check, so even a cut run's record names the
    // board's mode.
    recordState(state);
    stopIfInterrupted(run_stage_t::board);
    std::printf("Current State: ");
    switch (state) {
        case kStateBoot:
            std::puts("BOOT \r");
            break;
        case kStateTarvelin:
            std::puts("TARVELIN \r");
            break;
        case kStateMan:
            std::puts("MAN \r");
            break;
        default:
            std::puts("UNKNOWN!! Exit! \r");
            // kStateM168 also lands in the default case, but its record gives the specific reason.
            recordFailure("%s", state == kStateM168
                                    ? "the board is in its m168 bootloader, which cannot be written or verified"
                                    : "no board recognised");
            return kExitFailure;
    }
    print_serial_number();
    stopIfInterrupted(run_stage_t::board);

    int failures = 0;
    if (std::strcmp(command, "verify") == 0) {
        try_to_enter_bootloader(state);
        failures = verifyFlash();
    } else if (std::strcmp(command, "write") == 0) {
        try_to_enter_bootloader(state);
        failures = writeFlash();
    } else {
        recordFailure("unknown command word: %s", command);
        usage(bin_name);
        return kExitUsage;
    }
    // "E" follows either pass, even one with failed pages, but never follows an unrecognised board
    // or an unknown command word.
    send_message("E");
    // The record sums up the failed pages.
    if (failures > 0) return kExitFailure;
    // A verify of an image that did not load whole proves nothing for the
    // lines it lost.
    if (!imageWhole(imageFaults)) {
        recordFailure("the image did not load whole: this verify cannot pass");
        return kExitFailure;
    }
    // Success needs no failed page and a whole image; with no image loaded the faults are all
    // zero, so that check passes.
    return kExitOk;
}
