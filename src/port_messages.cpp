// What a user is told when the port cannot be used or other programs share
// it, and the list of the serial ports present.  Standard output carries the run's own messages;
// these explanations go to standard error, one "chexflash: " line each.
#include "port_messages.h"

#include <cstdio>
#include <cstring>

#include "board_layout.h"
#include "interface.h"
#include "platform/console.h"
#include "platform/port_users.h"
#include "platform/serial_port.h"

namespace {

constexpr char kProgram[] = "chexflash: ";

// The system's reason for the last failure, or a plain one when it gave none.
serial_error_t lastReason(char *reason, std::size_t size) {
    const serial_error_t kind = serial_last_error(reason, size);
    if (reason[0] == '\0') std::snprintf(reason, size, "%s", "failed");
    return kind;
}

serial_port_info_t ports[kSerialMaxPorts];

void printPorts(std::FILE *out, const char *prefix, int n) {
    for (int i = 0; i < n; ++i) {
        if (ports[i].device[0] != '\0') {
            std::fprintf(out, "%s%s -> %s\n", prefix, ports[i].name, ports[i].device);
        } else {
            std::fprintf(out, "%s%s\n", prefix, ports[i].name);
        }
    }
}

// A port that another program holds: which one, where it can be found.
void explainInUse(const char *port) {
    port_user_t users[kMaxPortUsers];
    int n = port_lock_holder(port, &users[0]);
    if (n == 0) n = port_users_find(port, users, kMaxPortUsers);
    if (n == 0 && port_users_searchable()) {
        // Nothing holds it that this user may see: most often a run killed
        // outright, whose exclusive mark stays while the far end keeps the
        // line open.
        std::fprintf(stderr,
                     "%s%s is in use, but no program that holds it was found: a run that was killed may have left "
                     "it exclusive\n",
                     kProgram, port);
        std::fprintf(stderr,
                     "%sto clear that, plug the adapter in again or restart the program at the other end of the "
                     "line; or end the program that holds it, if it runs as another user\n",
                     kProgram);
        return;
    }
    if (n == 0) std::fprintf(stderr, "%s%s is in use by another program\n", kProgram, port);
    for (int i = 0; i < n; ++i) {
        std::fprintf(stderr, "%s%s is in use by another program: process %ld (%s)\n", kProgram, port, users[i].pid,
                     users[i].name);
    }
    std::fprintf(stderr, "%sclose that program or let it finish, then run chexflash again\n", kProgram);
}

// What would let this user open the port, as far as the system tells.
void explainPermission(const char *port) {
    serial_access_t a;
    if (!serial_access_hint(port, &a)) return;
    switch (a.kind) {
        case serial_access_t::kind_t::join_group:
            std::fprintf(stderr, "%sjoin group %s to use %s: sudo usermod -aG %s $USER, then log out and in again\n",
                         kProgram, a.group, port, a.group);
            break;
        case serial_access_t::kind_t::log_in_again:
            std::fprintf(stderr,
                         "%syou were added to group %s, which may use %s, after this session began: log out "
                         "and in again\n",
                         kProgram, a.group, port);
            break;
        case serial_access_t::kind_t::owner_and_mode:
            std::fprintf(stderr,
                         "%s%s belongs to user %s and group %s with mode %04o, which lets this user neither "
                         "read and write it nor join a group that may: ask the administrator of this machine\n",
                         kProgram, port, a.owner, a.group, a.mode);
            break;
        case serial_access_t::kind_t::folder:
            std::fprintf(stderr,
                         "%sthe folder %s (user %s, group %s, mode %04o) does not let this user reach %s: "
                         "ask the administrator of this machine\n",
                         kProgram, a.folder, a.owner, a.group, a.mode, port);
            break;
    }
}

}  // namespace

void warnIfSpeedTooLow(int baud) {
    if (baud >= 50) return;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%swarning: -s gives %d bit/s, below the slowest serial speed (50); -s takes a whole number "
                 "such as 19200 (1.5e4 reads as 1)\n",
                 kProgram, baud);
}

void warnOtherPortUsers(const char *port) {
    port_user_t users[kMaxPortUsers];
    const int n = port_users_find(port, users, kMaxPortUsers);
    if (n == 0) return;
    std::fflush(stdout);
    for (int i = 0; i < n; ++i) {
        std::fprintf(stderr, "%swarning: process %ld (%s) also has %s open and may take the board's answers\n",
                     kProgram, users[i].pid, users[i].name, port);
    }
}

void warnAdapterLatency(const char *port) {
    // Below this the answers' wait in the adapter is lost in the line time.
    constexpr int kNoticeableMs = 4;
    const int ms = AdapterLatencyMs();
    if (ms < kNoticeableMs) return;
    // Two answers a page: the address and the write or the checksum.
    const double writeS = (2.0 * kFirmwarePages + 2) * ms / 1000;
    const double verifyS = 2.0 * kPageCount * ms / 1000;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%swarning: the USB adapter of %s holds the board's answers for up to %d ms (its latency timer): "
                 "up to %.0f s more for a write of all pages, %.0f s more for a verify\n",
                 kProgram, port, ms, writeS, verifyS);
    std::fprintf(stderr,
                 "%sset its latency_timer in sysfs to 1 (as root), or for good with a udev rule: see chexflash(1)\n",
                 kProgram);
}

int printSerialPorts(std::FILE *out, const char *prefix) {
    const int n = serial_list_ports(ports, kSerialMaxPorts);
    printPorts(out, prefix, n);
    return n;
}

void explainOpenFailure(const char *port) {
    char reason[256];
    const serial_error_t kind = lastReason(reason, sizeof reason);
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s: %s\n", kProgram, port, reason);
    switch (kind) {
        case serial_error_t::no_device: {
            const int n = serial_list_ports(ports, kSerialMaxPorts);
            if (n == 0) {
                std::fprintf(stderr, "%sno serial ports found\n", kProgram);
            } else {
                std::fprintf(stderr, "%sserial ports on this machine:\n", kProgram);
                printPorts(stderr, "chexflash:   ", n);
            }
            break;
        }
        case serial_error_t::permission:
            explainPermission(port);
            break;
        case serial_error_t::busy:
            explainInUse(port);
            break;
        default:
            break;
    }
}

void explainFloodFailure(const char *port, unsigned long long sent) {
    char reason[256];
    lastReason(reason, sizeof reason);
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s: %s\n", kProgram, port, reason);
    char ended[128];
    std::snprintf(ended, sizeof ended, kFloodFailure, sent);
    std::fprintf(stderr, "%s%s\n", kProgram, ended);
}

void explainBaudFailure(const char *port, int baud) {
    char reason[256];
    const serial_error_t kind = lastReason(reason, sizeof reason);
    std::fflush(stdout);
    // "Unable to set N baud" has no line end of its own; on a terminal the
    // explanation starts on a line of its own.
    if (console_stdout_is_terminal()) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s%s: %s\n", kProgram, port, reason);
    if (kind == serial_error_t::not_a_port) {
        std::fprintf(stderr, "%s%s is not a serial port\n", kProgram, port);
    } else if (BaudStateUnreadable()) {
        std::fprintf(stderr, "%sthe line settings of %s could not be read\n", kProgram, port);
    } else {
        std::fprintf(stderr, "%sthe port or its adapter does not take %d baud\n", kProgram, baud);
    }
}
