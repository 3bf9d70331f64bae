// The board served on its pty: bytes from the host go through the modelled
// line into the board, and its answers back, until the run ends.
#include "board_serve.h"

#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "flash_file.h"
#include "line.h"
#include "pty_link.h"
#include "wire_log.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kPollSliceNs = 200 * kNsPerMs;
constexpr int64_t kWriteTimeoutNs = 2000 * kNsPerMs;
constexpr int64_t kHangupPauseNs = 50 * kNsPerMs;
// While the host's earlier bytes still cross the line, what it writes now
// starts crossing only when they are through, whenever it is read before
// then: the pty is read this long after bytes came (the rest of a burst of
// writes, at once), and this long before the line is free, not on every
// write.
constexpr int64_t kReadBatchNs = kNsPerMs;
constexpr int64_t kReadAheadNs = kNsPerMs / 5;
constexpr size_t kIoChunk = 4096;
// What a Linux pty starts at; used until the port reports a speed.
constexpr uint32_t kStartSpeed = 38400;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kLineNsPerS + ts.tv_nsec;
}

// Both directions of the line between the pty and the board. Without
// --line both run at speed 0 (instant): every byte is due when it is
// handed over, and the loop below behaves as a plain read-answer loop.
struct lineState {
    line_fifo_t down;  // host to board, each byte with when it reaches the board
    line_fifo_t up;    // board to host, each byte with when it has crossed
    line_clock_t downClock;
    line_clock_t upClock;
    uint32_t hostSpeed;  // last speed read from the port
    int64_t boardFree;   // the board takes no byte before this (busy, delay)
    size_t upReleased;   // bytes at the head of `up` the adapter has handed over already
};

// Reads the speed the host has set; a failed read or a speed of 0 (hang-up)
// leaves the last one.
void refreshSpeed(lineState *st, int master) {
    uint32_t v = ptyLineSpeed(master);
    if (v == 0) return;
    st->hostSpeed = v < kLineMinSpeed ? kLineMinSpeed : (v > kLineMaxSpeed ? kLineMaxSpeed : v);
}

// Writes the board's bytes whose time has come. Returns true when some of
// them wait for room in the pty (the host is not reading); after
// kWriteTimeoutNs past their time they are dropped.
bool flushUp(lineState *st, const boardsim_options_t *o, int master, int64_t now) {
    uint8_t buf[kIoChunk];
    int64_t next = 0;
    // What the adapter once handed over stays handed over, though the pty
    // took only part of it.
    const size_t released = std::max(st->upReleased, lineAdapterDue(&st->up, o->rxLatencyMs * kNsPerMs, now, &next));
    size_t n = std::min(released, sizeof buf);
    for (size_t i = 0; i < n; i++) buf[i] = lineFifoByte(&st->up, i);
    if (n == 0) return false;
    if (o->boardSpeed != 0) {
        // The host's UART samples them at the speed it has set now.
        refreshSpeed(st, master);
        for (size_t i = 0; i < n; i++) buf[i] = lineUartReceive(buf[i], o->boardSpeed, st->hostSpeed);
    }
    ssize_t w = write(master, buf, n);
    if (w > 0) {
        lineFifoPop(&st->up, static_cast<size_t>(w));
        st->upReleased = released - static_cast<size_t>(w);
        return false;
    }
    st->upReleased = released;
    if (w < 0 && errno == EINTR) return false;
    bool full = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (full && now - lineFifoTime(&st->up, 0) < kWriteTimeoutNs) return true;
    std::fprintf(stderr, "boardsim: reply of %zu bytes not delivered\n", n);
    lineFifoPop(&st->up, n);
    st->upReleased = released - n;
    return false;
}

int serveLoop(board_t *b, const boardsim_options_t *o, pty_link_t *link, wire_log_t *log,
              volatile std::sig_atomic_t *stop) {
    auto st = std::make_unique<lineState>();
    lineFifoInit(&st->down);
    lineFifoInit(&st->up);
    lineClockInit(&st->downClock);
    lineClockInit(&st->upClock);
    st->hostSpeed = kStartSpeed;
    st->boardFree = 0;
    st->upReleased = 0;
    const bool readSpeed = o->line || o->boardSpeed != 0;
#ifdef PR_SET_TIMERSLACK
    // Wake-ups on time to the microsecond, not the default 50 us late.
    if (o->line) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    if (readSpeed) refreshSpeed(st.get(), link->master);
    const int64_t busyNs = static_cast<int64_t>(o->busyMs) * kNsPerMs;
    const int64_t delayNs = static_cast<int64_t>(b->faults.replyDelayMs) * kNsPerMs;

    uint8_t buf[kIoChunk];
    board_out_t out{};
    char err[256];
    uint32_t endsSeen = b->ends;
    // The flash is saved once the reply before it is out; meanwhile the board
    // takes no byte, so no other reply is queued behind it.
    bool savePending = false;
    bool ending = false;    // the dialogue ended: leave once every reply is out
    int64_t endAt = 0;      // when the byte that ended it has crossed
    int64_t vanishAt = -1;  // when the board goes, once it is to vanish
    bool logged = false;
    int64_t readPauseUntil = 0;
    int64_t lastReadAt = -kReadBatchNs;  // when the host's bytes were last read

    while (!*stop) {
        int64_t now = nowNs();
        bool wantOut = flushUp(st.get(), o, link->master, now);
        if (savePending && st->up.len == 0) {
            // Saved right after the reply, so that the host's read time-out is
            // not spent on the file, and before the next host byte is handled:
            // whoever sees the board answer its next command finds the page in
            // the file.
            savePending = false;
            if (!flashSave(b->flash, o->flashOut, err, sizeof err)) std::fprintf(stderr, "boardsim: %s\n", err);
            now = nowNs();
        }
        if (ending && st->up.len == 0 && now >= endAt) break;
        if (vanishAt >= 0 && now >= vanishAt) return kBoardsimExitVanished;

        // The board takes each byte as soon as it is here, without waiting for
        // it to cross the line: what it does with a byte is timed by the byte's
        // own schedule (its arrival and the board's busy time), and only the
        // answers, the saved file and the board's end are seen by the host, each
        // at its time. The loop wakes for those, not for every byte.
        bool canTake =
            st->down.len > 0 && !savePending && !ending && vanishAt < 0 && lineFifoRoom(&st->up) >= kBoardOutCap;
        if (canTake) {
            int64_t takeAt = std::max(lineFifoTime(&st->down, 0), st->boardFree);
            uint8_t in = lineFifoByte(&st->down, 0);
            lineFifoPop(&st->down, 1);
            wireLogBytes(log, '>', &in, 1);
            logged = true;
            out.len = 0;
            b->flashChanged = false;
            boardFeed(b, in, &out);
            if (b->vanished) {
                // Gone once the byte has crossed; answers due before then still go.
                vanishAt = takeAt;
                continue;
            }
            bool programmed = b->flashChanged;
            b->flashChanged = false;
            int64_t ready = takeAt;
            if (programmed) ready += busyNs;
            if (out.len > 0) ready += delayNs;
            st->boardFree = ready;
            if (out.len > 0) {
                wireLogBytes(log, '<', out.data, out.len);
                uint32_t upSpeed = 0;
                if (o->line) {
                    if (o->boardSpeed == 0) refreshSpeed(st.get(), link->master);
                    upSpeed = o->boardSpeed != 0 ? o->boardSpeed : st->hostSpeed;
                }
                for (size_t i = 0; i < out.len; i++) {
                    lineFifoPush(&st->up, out.data[i], lineClockSend(&st->upClock, ready, upSpeed));
                }
            }
            if (programmed && o->flashOut) savePending = true;
            if (b->ends != endsSeen) {
                endsSeen = b->ends;
                if (o->exitOnEnd) {
                    ending = true;
                    endAt = takeAt;
                }
            }
            continue;
        }

        // Bytes from the host are taken off the pty as they come, or in
        // batches while the line is busy for a while yet (see the wake-up
        // below); their time on the line is kept either way.  A host write
        // waits only when the pty is full, no longer than the line takes.
        if (lineFifoRoom(&st->down) > 0 && now >= readPauseUntil) {
            size_t room = lineFifoRoom(&st->down);
            ssize_t n = read(link->master, buf, room < sizeof buf ? room : sizeof buf);
            if (n > 0) {
                lastReadAt = now;
                if (readSpeed) refreshSpeed(st.get(), link->master);
                uint32_t downSpeed = o->line ? st->hostSpeed : 0;
                for (ssize_t i = 0; i < n; i++) {
                    uint8_t byte = buf[i];
                    // The board's UART samples the host's bytes at its own speed.
                    if (o->boardSpeed != 0) byte = lineUartReceive(byte, st->hostSpeed, o->boardSpeed);
                    lineFifoPush(&st->down, byte, lineClockSend(&st->downClock, now, downSpeed));
                }
                continue;
            }
            if (n == 0 || (n < 0 && errno == EIO)) {
                // Hang-up: not expected while our slave fd is open, but never
                // spin on it.
                readPauseUntil = now + kHangupPauseNs;
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                std::fprintf(stderr, "boardsim: read: %s\n", std::strerror(errno));
                return kBoardsimExitError;
            }
        }

        // Nothing to do now: sleep until the next byte is due in either
        // direction, the host writes, or the pty has room again.
        if (logged) {
            wireLogFlush(log);
            logged = false;
        }
        int64_t wake = now + kPollSliceNs;
        if (st->up.len > 0 && !wantOut) {
            // now when some are due already (the pty had no room for them)
            int64_t upDue = now;
            if (st->upReleased == 0) lineAdapterDue(&st->up, o->rxLatencyMs * kNsPerMs, now, &upDue);
            wake = std::min(wake, upDue);
        }
        if (ending) wake = std::min(wake, endAt);
        if (vanishAt >= 0) wake = std::min(wake, vanishAt);
        if (readPauseUntil > now) wake = std::min(wake, readPauseUntil);
        // While the line is busy for a while yet, the host's next bytes are
        // read in batches (see kReadBatchNs), well before the line is free.
        int64_t readAt = lineClockEnd(&st->downClock) - kReadAheadNs;
        if (now - lastReadAt < kReadBatchNs) readAt = std::min(readAt, lastReadAt + kReadBatchNs);
        const bool readLater = readAt > now;
        if (readLater) wake = std::min(wake, readAt);
        pollfd p{link->master, 0, 0};
        if (lineFifoRoom(&st->down) > 0 && now >= readPauseUntil && !readLater) p.events |= POLLIN;
        if (wantOut) p.events |= POLLOUT;
        if (p.events == 0) p.fd = -1;
        int64_t wait = std::max<int64_t>(wake - nowNs(), 0);
        timespec ts{static_cast<time_t>(wait / kLineNsPerS), static_cast<long>(wait % kLineNsPerS)};
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "boardsim: poll: %s\n", std::strerror(errno));
            return kBoardsimExitError;
        }
        if (r > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & (POLLIN | POLLOUT))) {
            readPauseUntil = nowNs() + kHangupPauseNs;
        }
    }
    if (logged) wireLogFlush(log);
    return kBoardsimExitOk;
}

}  // namespace

int boardsimServe(board_t *b, const boardsim_options_t *o, volatile std::sig_atomic_t *stop, FILE *readyOut) {
    char err[512];
    FILE *logf = nullptr;
    if (o->logPath) {
        logf = std::fopen(o->logPath, "w");
        if (!logf) {
            std::fprintf(stderr, "boardsim: %s: %s\n", o->logPath, std::strerror(errno));
            return kBoardsimExitError;
        }
    }
    wire_log_t log;
    wireLogInit(&log, logf);
    pty_link_t link;
    int rc = kBoardsimExitOk;
    if (!ptyLinkOpen(&link, o->linkPath, err, sizeof err)) {
        std::fprintf(stderr, "boardsim: %s\n", err);
        rc = kBoardsimExitError;
    } else if (o->flashOut && !flashSave(b->flash, o->flashOut, err, sizeof err)) {
        std::fprintf(stderr, "boardsim: %s\n", err);
        rc = kBoardsimExitError;
    } else {
        b->flashChanged = false;
        std::fprintf(readyOut, "%s\n", o->linkPath);
        std::fflush(readyOut);
        rc = serveLoop(b, o, &link, &log, stop);
    }
    ptyLinkClose(&link);
    if (rc != kBoardsimExitError && o->flashOut && !flashSave(b->flash, o->flashOut, err, sizeof err)) {
        std::fprintf(stderr, "boardsim: %s\n", err);
        if (rc == kBoardsimExitOk) rc = kBoardsimExitError;
    }
    wireLogEnd(&log);
    if (logf) std::fclose(logf);
    return rc;
}
