// Fuzz target: the board's replies.  The loader talks to the scripted port of
// serial_fake.cpp, whose replies are the input: byte 0 chooses what runs,
// the rest is the dialogue (see serial_fake.h).
//
//   byte 0, bits 0-2: 0 getState, 1 print_serial_number, 2 enter_boot_loader,
//                     3 try_to_enter_bootloader, 4 writeFlash, 5 verifyFlash,
//                     6 the whole run with "write", 7 the whole run with "verify"
//           bit 3:    reads fail (instead of timing out) once the script ends
//           bits 4-6: the device state handed to the bootloader entry
//                     (1, 2, 3, 4, -1, 0, 5, 7)
//           bit 7:    an interrupt from the user comes after as many serial
//                     operations as bytes 1 and 2 say (big-endian); the
//                     dialogue then starts at byte 3
//
// Besides the sanitizers, the scripted port checks that page data goes only to
// its own page, that no refused write or wrong checksum passes for a success,
// and that nothing new begins once an interrupt has come (see serial_fake.cpp);
// a whole run that an interrupt reached before its closing "E" ends with the
// interrupt's status.
//
// The loader ends the process on OUT OF SYNC and on a failed bootloader entry;
// exit_guard turns that exit into a return, so one process runs every input.
// The image is fixed: pages 0, 1, 18, 300, 503 and 511.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_layout.h"
#include "exit_guard.h"
#include "flasher_device.h"
#include "flasher_flash.h"
#include "flasher_image.h"
#include "flasher_options.h"
#include "flasher_port.h"
#include "interface.h"
#include "run_record.h"
#include "serial_fake.h"

namespace {

const char kImage[] =
    "C:10000000000102030405060708090A0B0C0D0E0F78:12340000\n"
    "C:10010000101112131415161718191A1B1C1D1E1F77:23450000\n"
    "C:10120000202122232425262728292A2B2C2D2E2F66:34560000\n"
    "C:020000021000EC\n"
    "C:102C0000303132333435363738393A3B3C3D3E3F4C:45670000\n"
    "C:10F70000404142434445464748494A4B4C4D4E4F81:56780000\n"
    "C:10FF0000505152535455565758595A5B5C5D5E5F79:67890000\n";
constexpr int kImagePages = 6;
constexpr int kImageFirmwarePages = 5;

const int kStates[8] = {kStateBoot, kStateTarvelin, kStateMan, kStateM168, kStateUnknown, 0, 5, 7};

void check(bool ok) {
    if (!ok) std::abort();
}

struct Run {
    int what;
    int state;
};

// The run sequence after the port is open.  A bad reply taken for a success
// would end it with status 0.
void wholeRun(bool write) {
    command = write ? "write" : "verify";
    const int status = dispatchCommand("fuzz");
    check(status == kExitOk || status == kExitFailure);
    check(status == kExitFailure || fake_port_bad_replies() == 0);
    // Reached here, the run was not stopped: an interrupt came after its end.
    check(!fake_interrupt_raised() || fake_port_last_byte_before_interrupt() == 'E');
}

void runOne(void *arg) {
    const Run &run = *static_cast<const Run *>(arg);
    switch (run.what) {
        case 0: {
            const int state = getState();
            check(state == kStateBoot || state == kStateTarvelin || state == kStateMan || state == kStateM168 ||
                  state == kStateUnknown);
            break;
        }
        case 1:
            check(print_serial_number() == 0);
            break;
        case 2: {
            const int entered = enter_boot_loader(run.state);
            check(entered == 0 || entered == 1);
            break;
        }
        case 3:
            try_to_enter_bootloader(run.state);
            break;
        case 4: {
            // Every page may fail, and the erase before them may go unconfirmed.
            const int failures = writeFlash();
            check(failures >= 0 && failures <= kImageFirmwarePages + 1);
            check(failures >= fake_port_bad_replies());
            break;
        }
        case 5: {
            const int failures = verifyFlash();
            check(failures >= 0 && failures <= kImagePages);
            check(failures >= fake_port_bad_replies());
            break;
        }
        default:
            wholeRun(run.what == 6);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::FILE *image = fmemopen(const_cast<char *>(kImage), sizeof kImage - 1, "r");
    check(image != nullptr);
    check(loadChexFile(image) == 0);
    std::fclose(image);
    int pages = 0;
    for (const pagebuffer_t &page : allPageBuffer) pages += page.isValidCryptoCheckSum != 0;
    check(pages == kImagePages);
    static char portName[] = "scripted";
    check(OpenSerialPort(portName) == 1);
    check(SetBaudRate(19200) == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    std::size_t skip = 1;
    long interruptAfter = -1;
    if ((control & 0x80) != 0 && size >= 3) {
        interruptAfter = static_cast<long>(data[1]) << 8 | data[2];
        skip = 3;
    }
    fake_port_script(data + skip, size - skip, (control & 0x08) != 0);
    fake_interrupt_after(interruptAfter);
    Run run = {control & 0x07, kStates[(control >> 4) & 0x07]};
    const int status = runGuarded(runOne, &run);
    // The loader leaves only with a failure status, or the interrupt's.
    check(status == -1 || status == kExitFailure || (status == 130 && fake_interrupt_raised()));
    fake_interrupt_after(-1);
    std::fflush(stdout);
    return 0;
}
