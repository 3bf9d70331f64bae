// The platform serial operations of platform/serial_port.h over a model of
// the line, a USB adapter and the simulated board, in virtual time: a clock
// that only this model advances.  Nothing sleeps and nothing runs beside the
// program, so a whole run takes well under a millisecond and goes the same
// way every time.
//
// The timing rules, as the simulator serves a real pseudo-terminal:
//   - Host to board: each byte takes 10 bit times at the host's speed, back
//     to back behind the bytes before it (lineClockSend); a write returns at
//     once, as the system buffers it.
//   - The board takes each byte once it has crossed and the board is free.
//     A byte that erased or programmed a page keeps the board busy for the
//     busy time, and an answer may go out a reply delay later; the board is
//     free again when its answer goes out.  An answer may be split: after k
//     bytes the rest follows g ms later.
//   - Board to host: the answer crosses at the same speed, then a USB adapter
//     holds it until its latency timer runs out or 62 bytes wait
//     (lineAdapterDue), and hands it to the host.
//   - A read waits for the first byte handed over, at most its extra time
//     plus the port's read time-out, with the stall allowance of
//     serial_wait.h; a byte already handed over is taken at once.  A sleep
//     moves the clock on.  Chosen wake-ups come late (the host stalled; the
//     board goes on meanwhile).
// The board is fed each byte as it is written, with the time it will take
// it: what it answers depends only on the bytes before, so its answers are
// scheduled ahead and handed over as the clock reaches them.
//
// The loader's own steady clock is this clock too while a scenario runs (the
// targets are linked with --wrap for it), so that every wait of the link is
// timed by one clock, whichever it reads.
#include "serial_virtual.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_layout.h"
#include "flasher_options.h"
#include "line.h"
#include "page_image.h"
#include "platform/console.h"
#include "platform/serial_port.h"
#include "platform/serial_wait.h"

struct serial_port_t {};

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kFirstStartNs = 1000 * kLineNsPerS;
constexpr int64_t kScenarioGapNs = 5 * kLineNsPerS;
// A run still going after this much virtual time is taken for one that never ends.
constexpr int64_t kRunawayNs = 1800 * kLineNsPerS;
// Checks of the input without the clock moving or a byte coming: a loop
// that waits without waiting.
constexpr long kMaxIdlePolls = 1000000;
constexpr int kMaxCommands = 4096;
constexpr size_t kInboxCap = 65536;

serial_port_t thePort;

struct model_t {
    virtual_setup_t setup;
    board_t board;
    int64_t now;
    bool active;  // a scenario runs: the loader's steady clock is this one
    uint32_t hostSpeed;
    serial_timeouts_t timeouts;
    line_clock_t down;
    line_clock_t up;
    int64_t boardFree;
    int64_t vanishAt;  // -1: the board is there
    // Board to host: crossing and held by the adapter, then handed over.
    line_fifo_t onLine;
    int32_t onLineOwner[kLineFifoCap];
    uint8_t inbox[kInboxCap];
    int32_t inboxOwner[kInboxCap];
    size_t inboxHead, inboxLen;
    uint32_t replies;  // answers the board has given
    uint32_t wakes;    // wake-ups of the host
    long idlePolls;
    // Text commands: bytes since the last '.'.
    char text[12];
    size_t textLen;
    virtual_command_t commands[kMaxCommands];
    virtual_record_t record;
};

model_t *model() {
    static model_t *m = [] {
        auto *p = static_cast<model_t *>(std::calloc(1, sizeof(model_t)));
        if (p == nullptr) std::abort();
        p->now = kFirstStartNs - kScenarioGapNs;
        return p;
    }();
    return m;
}

[[noreturn]] void hang(const char *what) {
    std::fprintf(stderr, "line model: %s at %.3f s of virtual time\n", what,
                 static_cast<double>(model()->now - model()->record.startNs) / kLineNsPerS);
    std::abort();
}

bool vanished(const model_t &m) { return m.vanishAt >= 0 && m.now >= m.vanishAt; }

// The image page whose data and page code a write carried (-1: none).
int32_t imagePageOf(const uint8_t *block, int32_t selected) {
    const auto carries = [block](int page) {
        const pagebuffer_t &p = allPageBuffer[page];
        if (p.isValidCryptoCheckSum == 0 || std::memcmp(block, p.buf, kBoardPageSize) != 0) return false;
        const uint8_t *code = block + kBoardPageSize;
        const uint32_t given = static_cast<uint32_t>(code[0]) << 24 | static_cast<uint32_t>(code[1]) << 16 |
                               static_cast<uint32_t>(code[2]) << 8 | code[3];
        return given == p.cryptoCheckSum;
    };
    if (selected >= 0 && selected < kPageCount && carries(selected)) return selected;
    for (int page = 0; page < kPageCount; ++page) {
        if (carries(page)) return page;
    }
    return -1;
}

uint32_t replyDelayMs(const model_t &m, uint32_t reply, const virtual_command_t *c) {
    uint32_t ms = m.setup.faults.replyDelayMs;
    for (int i = 0; i < m.setup.delayCount; ++i) {
        const virtual_delay_t &d = m.setup.delays[i];
        const bool chosen = d.text != nullptr
                                ? c != nullptr && c->kind == virtual_kind_t::text && std::strcmp(c->text, d.text) == 0
                                : d.reply == reply;
        if (chosen) ms += d.ms;
    }
    return ms;
}

virtual_command_t *newCommand(model_t &m, virtual_kind_t kind, int32_t page) {
    if (m.record.commandCount == kMaxCommands) {
        m.record.commandsLost = true;
        return nullptr;
    }
    virtual_command_t &c = m.commands[m.record.commandCount++];
    std::memset(&c, 0, sizeof c);
    c.kind = kind;
    c.page = page;
    c.dataOf = -1;
    c.handedNs = -1;
    c.firstReadAt = c.lastReadAt = -1;
    return &c;
}

// What the byte completes, from the board's parser before it took it.
virtual_command_t *noteCommand(model_t &m, board_parse_t parse, bool boot, bool pageCommand, uint8_t in,
                               uint16_t addrHi, bool hadPage, uint32_t selected) {
    const int32_t sel = hadPage ? static_cast<int32_t>(selected) : -1;
    if (pageCommand) {
        switch (parse) {
            case board_parse_t::addr_lo:
                return newCommand(m, virtual_kind_t::address, static_cast<int32_t>(addrHi << 8 | in));
            case board_parse_t::erase_key:
                return newCommand(m, virtual_kind_t::erase, sel);
            case board_parse_t::sum_c:
                return newCommand(m, virtual_kind_t::checksum, sel);
            default: {
                virtual_command_t *c = newCommand(m, virtual_kind_t::write, sel);
                if (c != nullptr) c->dataOf = imagePageOf(m.board.pageBuf, sel);
                return c;
            }
        }
    }
    if (boot && parse != board_parse_t::idle) return nullptr;
    if (boot && (in == 'A' || in == 'D' || in == 'E')) {
        m.textLen = 0;  // a page command begins, or the dialogue ends
        return nullptr;
    }
    if (in != '.') {
        if (m.textLen < sizeof m.text - 1) m.text[m.textLen++] = static_cast<char>(in);
        return nullptr;
    }
    virtual_command_t *c = newCommand(m, virtual_kind_t::text, sel);
    if (c != nullptr) std::memcpy(c->text, m.text, m.textLen);
    m.textLen = 0;
    return c;
}

// The board takes a byte that the host has just written.
void boardTakes(model_t &m, uint8_t in) {
    const int64_t arrives = lineClockSend(&m.down, m.now, m.hostSpeed);
    const int64_t takeAt = std::max(arrives, m.boardFree);
    board_t &b = m.board;
    const board_parse_t parse = b.parse;
    const bool boot = b.mode == board_mode_t::boot;
    const uint32_t pageCommands = b.pageCommands;
    const uint16_t addrHi = b.addrHi;
    const bool hadPage = b.hasPage;
    const uint32_t selected = b.page;
    board_out_t out;
    out.len = 0;
    b.flashChanged = false;
    boardFeed(&b, in, &out);
    if (b.vanished) {
        if (m.vanishAt < 0) m.vanishAt = takeAt;
        return;
    }
    virtual_command_t *c = noteCommand(m, parse, boot, b.pageCommands != pageCommands, in, addrHi, hadPage, selected);
    int64_t ready = takeAt;
    if (b.flashChanged) ready += static_cast<int64_t>(m.setup.busyMs) * kNsPerMs;
    const uint32_t reply = m.replies;
    if (out.len > 0) ready += static_cast<int64_t>(replyDelayMs(m, m.replies++, c)) * kNsPerMs;
    m.boardFree = ready;
    const int32_t owner = c != nullptr ? static_cast<int32_t>(c - m.commands) : -1;
    if (c != nullptr) {
        c->programmed = b.flashChanged;
        c->takenNs = takeAt;
        c->doneNs = ready;
        c->answerLen = static_cast<uint32_t>(out.len);
        std::memcpy(c->answer, out.data, out.len);
    }
    const bool split = out.len > 0 && (m.setup.splitReply == kVirtualEveryReply || m.setup.splitReply == reply);
    for (size_t i = 0; i < out.len; ++i) {
        if (split && i == m.setup.splitAfter) {
            ready = lineClockEnd(&m.up) + static_cast<int64_t>(m.setup.splitGapMs) * kNsPerMs;
        }
        const int64_t crossed = lineClockSend(&m.up, ready, m.hostSpeed);
        if (m.onLine.len == kLineFifoCap) hang("the board's answers overflow the line");
        m.onLineOwner[(m.onLine.head + m.onLine.len) % kLineFifoCap] = owner;
        lineFifoPush(&m.onLine, out.data[i], crossed);
    }
}

int64_t adapterLatencyNs(const model_t &m) { return static_cast<int64_t>(m.setup.adapterMs) * kNsPerMs; }

// When the adapter hands over the next bytes it holds (-1: it holds none).
int64_t nextHandover(const model_t &m) {
    if (m.onLine.len == 0) return -1;
    int64_t next = -1;
    lineAdapterDue(&m.onLine, adapterLatencyNs(m), lineFifoTime(&m.onLine, 0) - 1, &next);
    return next;
}

// Moves what the adapter has handed over by now to the host's input.
void handOver(model_t &m) {
    for (;;) {
        const int64_t at = nextHandover(m);
        if (at < 0 || at > m.now) return;
        int64_t unused = 0;
        const size_t n = lineAdapterDue(&m.onLine, adapterLatencyNs(m), at, &unused);
        for (size_t i = 0; i < n; ++i) {
            if (m.inboxLen == kInboxCap) hang("the host's input overflows");
            const int32_t owner = m.onLineOwner[(m.onLine.head + i) % kLineFifoCap];
            if (owner >= 0 && m.commands[owner].handedNs < 0) m.commands[owner].handedNs = at;
            const size_t slot = (m.inboxHead + m.inboxLen++) % kInboxCap;
            m.inbox[slot] = lineFifoByte(&m.onLine, i);
            m.inboxOwner[slot] = owner;
        }
        lineFifoPop(&m.onLine, n);
    }
}

// The clock moves on to `to`; a wake-up the scenario stalls comes later.
void wakeAt(model_t &m, int64_t to) {
    for (int i = 0; i < m.setup.stallCount; ++i) {
        if (m.setup.stalls[i].wake == m.wakes) to += static_cast<int64_t>(m.setup.stalls[i].ms) * kNsPerMs;
    }
    ++m.wakes;
    m.now = std::max(m.now, to);
    m.idlePolls = 0;
    if (m.now - m.record.startNs > kRunawayNs) hang("the run goes on without end");
    handOver(m);
}

// The host takes the next byte of its input.
uint8_t take(model_t &m) {
    const size_t slot = m.inboxHead;
    m.inboxHead = (m.inboxHead + 1) % kInboxCap;
    --m.inboxLen;
    m.idlePolls = 0;
    const int32_t owner = m.inboxOwner[slot];
    if (owner >= 0) {
        virtual_command_t &c = m.commands[owner];
        const long at = std::ftell(stdout);
        if (c.firstReadAt < 0) c.firstReadAt = at;
        c.lastReadAt = at;
    }
    return m.inbox[slot];
}

// The port's stall allowance (serial_wait.h) on a timer without a tick: a
// wake-up more than kSerialLateWakeUs late moves the deadline on by its
// lateness, up to kSerialMaxStallUs in all.
bool waitGoesOn(int64_t now, int64_t *deadline, int64_t *stalled) {
    if (now < *deadline) return true;
    const int64_t late = now - *deadline;
    if (late <= kSerialLateWakeUs * kNsPerUs || *stalled + late > kSerialMaxStallUs * kNsPerUs) return false;
    *stalled += late;
    *deadline = now + late;
    return true;
}

bool ours(serial_handle_t h) { return h == &thePort && !vanished(*model()); }

}  // namespace

void virtual_port_start(const virtual_setup_t &setup) {
    model_t &m = *model();
    m.setup = setup;
    boardInit(&m.board, setup.mode, &setup.faults, nullptr);
    if (setup.flash != nullptr) std::memcpy(m.board.flash, setup.flash, kBoardFlashSize);
    m.now += kScenarioGapNs;
    m.active = true;
    lineClockInit(&m.down);
    lineClockInit(&m.up);
    lineFifoInit(&m.onLine);
    m.boardFree = 0;
    m.vanishAt = -1;
    m.inboxHead = m.inboxLen = 0;
    m.replies = m.wakes = 0;
    m.idlePolls = 0;
    m.textLen = 0;
    m.record = virtual_record_t{m.commands, 0, false, m.now, -1, 0, &m.board};
}

void virtual_port_finish() {
    model_t &m = *model();
    m.record.endNs = m.now;
    m.active = false;
}

const virtual_record_t &virtual_port_record() { return model()->record; }

int64_t virtual_now_ns() { return model()->now; }

// The loader's steady clock, while a scenario runs.
extern "C" int64_t __real__ZNSt6chrono3_V212steady_clock3nowEv();
extern "C" int64_t __wrap__ZNSt6chrono3_V212steady_clock3nowEv() {
    const model_t &m = *model();
    return m.active ? m.now : __real__ZNSt6chrono3_V212steady_clock3nowEv();
}

serial_handle_t serial_open(const char *name) {
    return name != nullptr && !vanished(*model()) ? &thePort : kSerialInvalid;
}

int serial_get_timeouts(serial_handle_t h, serial_timeouts_t *t) {
    if (!ours(h)) return 0;
    *t = model()->timeouts;
    return 1;
}

int serial_set_timeouts(serial_handle_t h, const serial_timeouts_t *t) {
    if (!ours(h)) return 0;
    model()->timeouts = *t;
    return 1;
}

int serial_get_line(serial_handle_t h, serial_line_t *line) {
    if (!ours(h)) return 0;
    std::memset(line, 0, sizeof *line);
    line->baudRate = model()->hostSpeed != 0 ? model()->hostSpeed : 9600;
    line->dataBits = 8;
    return 1;
}

int serial_set_line(serial_handle_t h, const serial_line_t *line) {
    if (!ours(h) || line->baudRate < kLineMinSpeed || line->baudRate > kLineMaxSpeed) return 0;
    model()->hostSpeed = line->baudRate;
    return 1;
}

int serial_write_byte(serial_handle_t h, uint8_t c, uint32_t *written) {
    *written = 0;
    if (!ours(h)) return 0;
    model_t &m = *model();
    ++m.record.hostBytes;
    const int commandsBefore = m.record.commandCount;
    boardTakes(m, c);
    *written = 1;
    if (m.setup.addressWriteStallMs > 0 && m.record.commandCount > commandsBefore &&
        m.commands[m.record.commandCount - 1].kind == virtual_kind_t::address) {
        m.now += static_cast<int64_t>(m.setup.addressWriteStallMs) * kNsPerMs;
        handOver(m);
    }
    return 1;
}

int serial_read_byte(serial_handle_t h, uint8_t *c, uint32_t *got, long long deadline_us) {
    *got = 0;
    if (!ours(h)) return 0;
    model_t &m = *model();
    int64_t deadline = std::max<int64_t>(m.now, deadline_us * kNsPerUs);
    int64_t stalled = 0;
    handOver(m);
    for (;;) {
        if (vanished(m)) return 0;
        if (m.inboxLen > 0) {
            *c = take(m);
            *got = 1;
            return 1;
        }
        if (!waitGoesOn(m.now, &deadline, &stalled)) return 1;
        int64_t wake = deadline;
        const int64_t next = nextHandover(m);
        if (next >= 0) wake = std::min(wake, next);
        if (m.vanishAt >= 0) wake = std::min(wake, std::max(m.vanishAt, m.now));
        wakeAt(m, wake);
    }
}

int serial_clear_error(serial_handle_t h, uint32_t *errors, uint32_t *in_queue) {
    if (!ours(h)) return 0;
    model_t &m = *model();
    if (++m.idlePolls > kMaxIdlePolls) hang("the loader polls its input without waiting");
    handOver(m);
    *errors = 0;
    *in_queue = static_cast<uint32_t>(m.inboxLen);
    return 1;
}

void serial_close(serial_handle_t) {}

int serial_rx_latency_ms(serial_handle_t h) {
    return ours(h) && model()->setup.adapterMs > 0 ? static_cast<int>(model()->setup.adapterMs) : -1;
}

// Bytes take their time on this line: the board has a command only once it has crossed.
int serial_line_timed(serial_handle_t h) { return ours(h) ? 1 : 0; }

bool serial_port_present(const char *) { return !vanished(*model()); }

void serial_sleep_us(uint32_t us) {
    model_t &m = *model();
    wakeAt(m, m.now + static_cast<int64_t>(us) * kNsPerUs);
}

long long serial_now_us() { return model()->now / kNsPerUs; }

char *serial_last_error_text() { return strdup("the board has vanished from the line"); }
