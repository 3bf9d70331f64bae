// The protocol's floor: the exchanges of a run from TARVELIN, what they cost
// on an instant line and over a line of finite speed behind an adapter.
#include "flash_floor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "flasher_device.h"
#include "flasher_options.h"
#include "line.h"

namespace {

// What the simulated board answers: its signature in TARVELIN, nothing to
// "S." in MAN, its BOOT signature, the menu signature and the serial number.
constexpr int kTarvelinSignature = sizeof kBoardIdTarvelin - 1;
constexpr int kBootSignature = sizeof kBoardIdBoot - 1;
constexpr int kManSignature = sizeof kBoardIdMan - 1;
constexpr int kSerialNumber = kBoardSerialLen;

// One of the protocol's own exchanges, to which the board answers `answered` bytes.
void add(std::vector<Exchange> &v, const board_exchange_t &e, int answered) {
    v.push_back({static_cast<int>(std::strlen(e.command)), e.replyLength, answered, e.drainMs});
}

void probeTarvelin(std::vector<Exchange> &v) {
    add(v, kWakeExchange, 0);
    add(v, kSignatureExchange, kTarvelinSignature);  // all of it, no time-out
}
void probeMan(std::vector<Exchange> &v) {
    add(v, kWakeExchange, 0);
    add(v, kSignatureExchange, 0);  // no answer, one time-out
    add(v, kMenuCheckExchange, kManSignature);
}
void probeBoot(std::vector<Exchange> &v) {
    add(v, kWakeExchange, 0);
    add(v, kSignatureExchange, kBootSignature);  // short reply, one time-out
}

std::vector<Exchange> writePass() {
    std::vector<Exchange> v;
    v.push_back({3, 1, 1, 0});        // address of page 503
    v.push_back({5, 1, 1, 0, true});  // erase
    for (int i = 0; i < kWritePages; ++i) {
        v.push_back({3, 1, 1, 0});                  // address
        v.push_back({3 + 256 + 4, 2, 1, 0, true});  // "Dcc", data, page code: "\r" and a time-out
    }
    v.push_back({1, 0, 0, 0});  // "E"
    return v;
}

std::vector<Exchange> verifyPass() {
    std::vector<Exchange> v;
    for (int i = 0; i < kVerifyPages; ++i) {
        v.push_back({3, 1, 1, 0});  // address
        v.push_back({3, 4, 4, 0});  // "DCC": 4 checksum bytes
    }
    v.push_back({1, 0, 0, 0});  // "E"
    return v;
}

Cost cost(const std::vector<Exchange> &v) {
    Cost c;
    for (const Exchange &e : v) {
        c.drainMs += e.drainMs;
        if (e.asked > 0 && e.answered < e.asked) ++c.timeouts;
        if (e.answered > 0) ++c.answered;
        c.out += e.out;
        c.in += e.answered;
    }
    return c;
}

// From TARVELIN to the bootloader, as the run sequence goes: probe, serial
// number (which first switches to MAN), then the entry (MAN again, then
// BOOT), and the entry's own final probe.
std::vector<Exchange> entryFromTarvelin() {
    std::vector<Exchange> v;
    probeTarvelin(v);  // main
    probeTarvelin(v);  // print_serial_number
    add(v, kTarvelinToManExchange, 0);
    probeMan(v);
    add(v, kSerialNumberExchange, kSerialNumber);
    add(v, kTarvelinToManExchange, 0);  // again (the board is in MAN)
    probeMan(v);
    add(v, kManToBootExchange, 0);
    probeBoot(v);
    probeBoot(v);  // enter_boot_loader's verdict
    return v;
}

}  // namespace

Cost &Cost::operator+=(const Cost &o) {
    drainMs += o.drainMs;
    timeouts += o.timeouts;
    out += o.out;
    in += o.in;
    answered += o.answered;
    return *this;
}

double wireSeconds(long bytes, double baud) { return static_cast<double>(bytes) * 10.0 / baud; }

namespace {

// When the adapter has handed the last of n answer bytes to the host, the
// first of them having crossed the line at `first`: the timer starts with the
// first byte it holds and runs latencyMs, or 62 bytes waiting go at once
// (the worst phase, as boardsim models it).  Without an adapter, when the
// last byte has crossed.
double answerHandedOver(double first, int n, double byteMs, double latencyMs) {
    int k = 0;
    double handed = first;
    while (k < n) {
        handed = first + k * byteMs + latencyMs;
        const int packet = static_cast<int>(kLineAdapterPacket) - 1;
        if (k + packet < n) handed = std::min(handed, first + (k + packet) * byteMs);
        while (k < n && first + k * byteMs <= handed) ++k;
    }
    return handed;
}

// The least time the exchanges take over a line at baud, with a board that
// answers as soon as a command has crossed it (after busyMs for an erase or a
// page write) and a host that costs nothing: each command crosses the line
// behind whatever is still on it, each reply crosses back byte by byte and
// reaches the host through the adapter (latencyMs; 0: none), a reply shorter
// than asked ends with one read time-out, one that does not come costs the
// time-out and the adapter's latency that a host must allow for it, and the
// drains run in full.  A drain that follows a command without a reply
// overlaps that command's crossing, as it does in the program.
double lineFloorMs(const std::vector<Exchange> &v, double baud, double busyMs, double latencyMs) {
    const double byteMs = kLineBitsPerByte * 1000.0 / baud;
    double t = 0;         // the host's time
    double lineFree = 0;  // when everything written so far has crossed the line
    for (const Exchange &e : v) {
        lineFree = std::max(lineFree, t) + e.out * byteMs;
        if (e.asked > 0) {
            t = e.answered > 0
                    ? answerHandedOver(lineFree + (e.busy ? busyMs : 0) + byteMs, e.answered, byteMs, latencyMs)
                    : lineFree + latencyMs;
            if (e.answered < e.asked) t += kReadTimeoutMs;
        }
        t += e.drainMs;
    }
    return t;  // the host is done once it has written the last command
}

}  // namespace

Floor floorFor(bool write, double baud, double busyMs, double latencyMs) {
    Floor f;
    const std::vector<Exchange> entry = entryFromTarvelin(), pass = write ? writePass() : verifyPass();
    f.entry = cost(entry);
    f.pass = cost(pass);
    f.run = f.entry;
    f.run += f.pass;
    for (const Exchange &e : pass) f.busyPages += e.busy ? 1 : 0;
    if (baud > 0) {
        std::vector<Exchange> all = entry;
        all.insert(all.end(), pass.begin(), pass.end());
        f.lineEntryMs = lineFloorMs(entry, baud, busyMs, latencyMs);
        f.linePassMs = lineFloorMs(pass, baud, busyMs, latencyMs);
        f.lineRunMs = lineFloorMs(all, baud, busyMs, latencyMs);
    }
    return f;
}

void printLineFloor(double baud, double busyMs, double latencyMs) {
    const Floor w = floorFor(true, baud, busyMs, latencyMs), v = floorFor(false, baud, busyMs, latencyMs);
    std::printf("Floor over a line at %.0f baud (10 bits a byte), board busy %.1f ms per erase or page write\n", baud,
                busyMs);
    if (latencyMs > 0) {
        std::printf("  behind a USB adapter whose latency timer of %.0f ms holds every answer\n", latencyMs);
    }
    std::printf("  %-34s %12s %12s\n", "", "write", "verify");
    std::printf("  %-34s %12.1f %12.1f\n", "line time, both ways (ms)", wireSeconds(w.run.out + w.run.in, baud) * 1000,
                wireSeconds(v.run.out + v.run.in, baud) * 1000);
    std::printf("  %-34s %12.1f %12.1f\n", "board busy (ms)", w.busyPages * busyMs, v.busyPages * busyMs);
    std::printf("  %-34s %12.1f %12.1f\n", "drains and read time-outs (ms)", w.run.waitMs(), v.run.waitMs());
    std::printf("  %-34s %12.1f %12.1f\n", "floor: entry (ms)", w.lineEntryMs, v.lineEntryMs);
    std::printf("  %-34s %12.1f %12.1f\n", "floor: pass (ms)", w.linePassMs, v.linePassMs);
    std::printf("  %-34s %12.1f %12.1f\n", "floor over the line (ms)", w.lineRunMs, v.lineRunMs);
    std::printf(
        "  The floor is the three above in sequence, less the little by which a drain\n"
        "  overlaps the crossing of the command before it.\n");
}

void printFloor(double baud) {
    const Floor w = floorFor(true), v = floorFor(false);
    std::printf("Protocol floor: board starting in TARVELIN and answering at once\n");
    std::printf("  read time-out: %d ms (%u ms per byte + %u ms); drain pass: 1 ms\n", kReadTimeoutMs,
                kReadTotalTimeoutMultiplier, kReadTotalTimeoutConstant);
    std::printf("  %-34s %12s %12s\n", "", "write", "verify");
    std::printf("  %-34s %12.0f %12.0f\n", "entry: drains (ms)", w.entry.drainMs, v.entry.drainMs);
    std::printf("  %-34s %12d %12d\n", "entry: read time-outs", w.entry.timeouts, v.entry.timeouts);
    std::printf("  %-34s %12.0f %12.0f\n", "entry: waits (ms)", w.entry.waitMs(), v.entry.waitMs());
    std::printf("  %-34s %12d %12d\n", "pass: read time-outs", w.pass.timeouts, v.pass.timeouts);
    std::printf("  %-34s %12.0f %12.0f\n", "pass: waits (ms)", w.pass.waitMs(), v.pass.waitMs());
    std::printf("  %-34s %12.0f %12.0f\n", "floor on a pty (ms)", w.run.waitMs(), v.run.waitMs());
    std::printf("  %-34s %12ld %12ld\n", "bytes host -> board", w.run.out, v.run.out);
    std::printf("  %-34s %12ld %12ld\n", "bytes board -> host", w.run.in, v.run.in);
    std::printf("  %-34s %12d %12d\n", "replies waited for", w.run.answered, v.run.answered);
    std::printf("  %-34s %12.3f %12.3f\n", ("wire time at " + std::to_string(static_cast<long>(baud)) + " (s)").c_str(),
                wireSeconds(w.run.out + w.run.in, baud), wireSeconds(v.run.out + v.run.in, baud));
    std::printf(
        "  A pseudo-terminal ignores the line speed: its wire time is ~0, so the floor on a pty\n"
        "  is the waits alone. On a real line the wire time above comes on top.\n");
}
