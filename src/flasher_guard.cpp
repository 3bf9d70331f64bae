// Guarding the run: a port that other programs use, and an interrupt from
// the user.
#include "flasher_guard.h"

#include <cstdio>
#include <cstdlib>

#include "flasher.h"
#include "platform/interrupt.h"
#include "platform/port_users.h"

void explainPortInUse(const char *port) {
    port_user_t users[kMaxPortUsers];
    int n = port_lock_holder(port, &users[0]);
    if (n == 0) n = port_users_find(port, users, kMaxPortUsers);
    std::fflush(stdout);
    if (n == 0) std::fprintf(stderr, "chexflash: %s is in use by another program\n", port);
    for (int i = 0; i < n; ++i) {
        std::fprintf(stderr, "chexflash: %s is in use by another program: process %ld (%s)\n", port, users[i].pid,
                     users[i].name);
    }
    std::fprintf(stderr, "chexflash: close that program or let it finish, then run chexflash again\n");
}

void warnOtherPortUsers(const char *port) {
    port_user_t users[kMaxPortUsers];
    const int n = port_users_find(port, users, kMaxPortUsers);
    if (n == 0) return;
    std::fflush(stdout);
    for (int i = 0; i < n; ++i) {
        std::fprintf(stderr, "chexflash: warning: process %ld (%s) also has %s open and may take the board's answers\n",
                     users[i].pid, users[i].name, port);
    }
}

namespace {

[[noreturn]] void endInterrupted() {
    std::fflush(stderr);
    std::exit(interrupt_exit_status());
}

const char *commandWord() { return command != nullptr ? command : "write"; }

}  // namespace

void stopIfInterrupted(int stage) {
    if (!interrupt_pending()) return;
    std::fflush(stdout);
    const char *name = interrupt_name();
    switch (stage) {
        case kStageBeforePort:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before the port was opened: nothing was sent to the board\n",
                         name);
            break;
        case kStageBootloader:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before any page was sent: the board is in its bootloader, "
                         "its flash unchanged; run `%s` again\n",
                         name, commandWord());
            break;
        default:
            std::fprintf(stderr,
                         "chexflash: interrupted (%s) before any page was sent: the board's flash is unchanged\n",
                         name);
            break;
    }
    endInterrupted();
}

void stopPassIfInterrupted(int stage, int page, int done, int total) {
    if (!interrupt_pending()) return;
    // The page progress line ends here.
    if (done > 0) std::fputs("\r\n", stdout);
    std::fflush(stdout);
    if (stage == kStageWritePass) {
        std::fprintf(stderr,
                     "chexflash: interrupted (%s) in the write pass at page %d, %d of %d pages sent: the board is "
                     "in its bootloader and page 503 is erased; run `write` again\n",
                     interrupt_name(), page, done, total);
    } else {
        std::fprintf(stderr,
                     "chexflash: interrupted (%s) in the verify pass at page %d, %d of %d pages checked: the board "
                     "is in its bootloader, its flash unchanged; run `verify` again\n",
                     interrupt_name(), page, done, total);
    }
    endInterrupted();
}

void stopFloodIfInterrupted(unsigned long long bytesSent) {
    if (!interrupt_pending()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "chexflash: interrupted (%s): flood ended after %llu bytes\n", interrupt_name(), bytesSent);
    endInterrupted();
}
