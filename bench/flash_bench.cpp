// flash_bench: times whole chexflash runs against the simulated board and
// sets them against the least time the protocol itself allows.
//
//   flash_bench --floor [--speed BAUD] [--line --busy MS [--rx-latency MS]]
//       prints the floor alone: the drains and read time-outs that no
//       implementation can avoid, and the bytes each way.
//   flash_bench --make-flash FILE.bin
//       writes the 128 KiB test image (fixed pseudo-random bytes).
//   flash_bench --chexflash EXE --boardsim EXE --image FULL.chex --flash FULL.bin
//               --dir DIR [--runs N] [--speed BAUD] [--line --busy MS [--rx-latency MS]]
//       measures the pseudo-terminal's round trip, then runs "write" and
//       "verify" until each has succeeded N times, each run against a fresh
//       boardsim that starts in TARVELIN, and prints medians, ratios and the
//       host's cost per byte.  With --line the board sits behind a simulated
//       line at BAUD and takes MS to erase or program a page; the floor is
//       then the line's (see lineFloorMs).  With --rx-latency a USB adapter
//       at the host's end holds every answer until its latency timer runs
//       out, and the floor waits for that too.
//
// Wall and CPU time belong to the chexflash process alone (wait4); the pass
// is timed from the moments its output reaches the pipe; the bytes come from
// boardsim's wire log and are checked against the model below.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "interface.h"
#include "platform/timer_slack.h"

namespace {

// ---- the protocol's floor ---------------------------------------------------

// One exchange of the run: a command, the reply the host reads, the drain after.
struct Exchange {
    int out;       // bytes host -> board
    int asked;     // bytes the host asks for (0: no read)
    int answered;  // bytes the board sends back
    int drainMs;   // EmptyInput passes of 1 ms after it
    bool busy = false;  // the board erases or programs a page before it answers
};

// A read that gets fewer bytes than it asked for ends with one read time-out.
constexpr int kReadTimeoutMs = static_cast<int>(kReadTotalTimeoutMultiplier * 1 + kReadTotalTimeoutConstant);

constexpr int kWritePages = 504;   // pages 0..503
constexpr int kVerifyPages = 512;  // all pages, the bootloader section included
// What the simulated board answers: "ORVA Plinthex v3," (17 bytes) in
// TARVELIN, nothing to "S." in MAN, "AVR3BOOT" (8 bytes) in BOOT, the 23-byte
// menu signature and the 12-byte serial number.
constexpr int kTarvelinSignature = 17;
constexpr int kBootSignature = 8;
constexpr int kManSignature = 23;
constexpr int kSerialNumber = 12;

void probeTarvelin(std::vector<Exchange> &v) {
    v.push_back({1, 0, 0, 20});                   // "."
    v.push_back({2, 17, kTarvelinSignature, 20});  // "S.": all 17 bytes, no time-out
}
void probeMan(std::vector<Exchange> &v) {
    v.push_back({1, 0, 0, 20});               // "."
    v.push_back({2, 17, 0, 20});              // "S.": no answer, one time-out
    v.push_back({4, 23, kManSignature, 20});  // "mxc."
}
void probeBoot(std::vector<Exchange> &v) {
    v.push_back({1, 0, 0, 20});               // "."
    v.push_back({2, 17, kBootSignature, 20});  // "S.": short reply, one time-out
}

// From TARVELIN to the bootloader, as the run sequence goes: probe, serial
// number (which first switches to MAN), then the entry (MAN again, then BOOT),
// and the entry's own final probe.
std::vector<Exchange> entryFromTarvelin() {
    std::vector<Exchange> v;
    probeTarvelin(v);                                // main
    probeTarvelin(v);                                // print_serial_number
    v.push_back({4, 0, 0, 4});                       // "Eov."
    probeMan(v);
    v.push_back({4, kSerialNumber, kSerialNumber, 0});  // "mci."
    v.push_back({4, 0, 0, 4});                       // "Eov." again (the board is in MAN)
    probeMan(v);
    v.push_back({10, 0, 0, 200});                    // "Mankq72kq."
    probeBoot(v);
    probeBoot(v);                                    // enter_boot_loader's verdict
    return v;
}

std::vector<Exchange> writePass() {
    std::vector<Exchange> v;
    v.push_back({3, 1, 1, 0});  // address of page 503
    v.push_back({5, 1, 1, 0, true});  // erase
    for (int i = 0; i < kWritePages; ++i) {
        v.push_back({3, 1, 1, 0});                // address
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

struct Cost {
    double drainMs = 0;
    int timeouts = 0;
    long out = 0;
    long in = 0;
    int answered = 0;  // exchanges that wait for a reply that comes
    double waitMs() const { return drainMs + timeouts * kReadTimeoutMs; }
    Cost &operator+=(const Cost &o) {
        drainMs += o.drainMs;
        timeouts += o.timeouts;
        out += o.out;
        in += o.in;
        answered += o.answered;
        return *this;
    }
};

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

// Seconds the bytes take on a real line: 10 bits each (start, 8 data, stop).
double wireSeconds(long bytes, double baud) { return static_cast<double>(bytes) * 10.0 / baud; }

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
        if (k + 61 < n) handed = std::min(handed, first + (k + 61) * byteMs);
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
    const double byteMs = 10.0 * 1000.0 / baud;
    double t = 0;         // the host's time
    double lineFree = 0;  // when everything written so far has crossed the line
    for (const Exchange &e : v) {
        lineFree = std::max(lineFree, t) + e.out * byteMs;
        if (e.asked > 0) {
            t = e.answered > 0 ? answerHandedOver(lineFree + (e.busy ? busyMs : 0) + byteMs, e.answered, byteMs,
                                                  latencyMs)
                               : lineFree + latencyMs;
            if (e.answered < e.asked) t += kReadTimeoutMs;
        }
        t += e.drainMs;
    }
    return t;  // the host is done once it has written the last command
}

struct Floor {
    Cost entry, pass, run;
    double lineEntryMs = 0, linePassMs = 0, lineRunMs = 0;  // over a line (lineFloorMs)
    int busyPages = 0;
};

Floor floorFor(bool write, double baud = 0, double busyMs = 0, double latencyMs = 0) {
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
    std::printf("  The floor is the three above in sequence, less the little by which a drain\n"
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
    std::printf("  A pseudo-terminal ignores the line speed: its wire time is ~0, so the floor on a pty\n"
                "  is the waits alone. On a real line the wire time above comes on top.\n");
}

// ---- processes ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

pid_t g_board = -1;  // the simulated board that runs now, stopped on the way out
std::vector<std::string> g_lineArgs;  // boardsim's line options, empty for an instant line

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "flash_bench: %s\n", what.c_str());
    if (g_board > 0) {
        kill(g_board, SIGTERM);
        waitpid(g_board, nullptr, 0);
    }
    std::exit(1);
}

// Starts argv with stdout on a new pipe (returned in *readEnd) and stderr to
// errPath; stdin is /dev/null.
pid_t spawn(const std::vector<std::string> &args, int *readEnd, const std::string &errPath) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        dup2(fds[1], 1);
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    *readEnd = fds[0];
    return pid;
}

// Waits up to ms for the child to end; then stops it.  Returns its status.
int reap(pid_t pid, int ms) {
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    return status;
}

// Waits for the board to leave after "E" (or stops it) and forgets it.
void reapBoard(pid_t pid, int ms) {
    reap(pid, ms);
    if (g_board == pid) g_board = -1;
}

struct Board {
    pid_t pid = -1;
    std::string link;
};

// A fresh simulated board on DIR/line; returns once its line is ready.
Board startBoard(const std::string &boardsim, const std::string &dir, const std::string &mode,
                 const std::string &flashIn, const std::string &log) {
    Board b;
    b.link = dir + "/line";
    std::vector<std::string> args = {boardsim, "--link", b.link, "--mode", mode, "--exit-on-end"};
    if (!flashIn.empty()) args.insert(args.end(), {"--flash-in", flashIn});
    if (!log.empty()) args.insert(args.end(), {"--log", log});
    args.insert(args.end(), g_lineArgs.begin(), g_lineArgs.end());
    int out = -1;
    b.pid = spawn(args, &out, dir + "/boardsim.err");
    g_board = b.pid;
    std::string ready;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (ready.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p = {out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        ready.append(buf, static_cast<size_t>(n));
    }
    close(out);
    if (ready.find('\n') == std::string::npos) {
        reapBoard(b.pid, 0);
        die("boardsim did not get ready (see " + dir + "/boardsim.err)");
    }
    return b;
}

// ---- one timed run ------------------------------------------------------------

struct Chunk {
    double ms;      // since the start of the run
    size_t offset;  // where it begins in the output
};

struct Run {
    bool ok = false;
    std::string why;
    int exitCode = -1;
    double wallMs = 0, userMs = 0, sysMs = 0;
    double passMs = 0;       // from the pass's first output to its last
    double pageMs = 0;       // median time from one page's verdict to the next (write)
    double slowMs = 0;       // time the pages took beyond median + 1 ms (write): machine stalls
    long out = 0, in = 0;    // bytes from the wire log
    double cpuMs() const { return userMs + sysMs; }
};

double tvMs(const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Time of the chunk that holds the byte at offset.
double timeAt(const std::vector<Chunk> &chunks, size_t offset) {
    double t = 0;
    for (const Chunk &c : chunks) {
        if (c.offset > offset) break;
        t = c.ms;
    }
    return t;
}

std::vector<size_t> findAll(const std::string &s, const std::string &what) {
    std::vector<size_t> at;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) at.push_back(p);
    return at;
}

bool countWire(const std::string &path, long *out, long *in) {
    std::ifstream f(path);
    if (!f) return false;
    *out = *in = 0;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        const long n = static_cast<long>((line.size() - 1) / 3);  // a mark, then " XX" per byte
        if (line[0] == '>') *out += n;
        if (line[0] == '<') *in += n;
    }
    return true;
}

Run runOnce(const std::string &chexflash, const std::string &boardsim, const std::string &image,
            const std::string &flash, const std::string &dir, const std::string &cmd, int index, long baud) {
    const std::string tag = dir + "/" + cmd + "-" + std::to_string(index);
    const Board board = startBoard(boardsim, dir, "tarvelin", cmd == "verify" ? flash : "", tag + ".wire");

    Run r;
    std::string output;
    std::vector<Chunk> chunks;
    int pipeEnd = -1;
    const auto start = Clock::now();
    const pid_t pid = spawn({chexflash, "-c", cmd, "-f", image, "-p", board.link, "-s", std::to_string(baud)},
                            &pipeEnd, tag + ".err");
    char buf[65536];
    for (;;) {
        const ssize_t n = read(pipeEnd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        chunks.push_back({msBetween(start, Clock::now()), output.size()});
        output.append(buf, static_cast<size_t>(n));
    }
    close(pipeEnd);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.wallMs = msBetween(start, Clock::now());
    r.userMs = tvMs(ru.ru_utime);
    r.sysMs = tvMs(ru.ru_stime);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reapBoard(board.pid, 2000);

    std::ofstream(tag + ".out") << output;
    if (!countWire(tag + ".wire", &r.out, &r.in)) r.why = "no wire log";

    const auto oks = findAll(output, "(OK)");
    if (cmd == "write") {
        const size_t begin = output.find("Erase page 503");
        if (begin != std::string::npos && !oks.empty()) r.passMs = timeAt(chunks, oks.back()) - timeAt(chunks, begin);
        std::vector<double> periods;
        for (size_t i = 1; i < oks.size(); ++i) periods.push_back(timeAt(chunks, oks[i]) - timeAt(chunks, oks[i - 1]));
        r.pageMs = median(periods);
        for (double p : periods) r.slowMs += std::max(0.0, p - (r.pageMs + 1.0));
        if (oks.size() != static_cast<size_t>(kWritePages)) r.why = std::to_string(oks.size()) + " pages (OK)";
    } else {
        const size_t begin = output.find("Verify Flash:");
        const size_t end = output.find("Number of failed checksum");
        if (begin != std::string::npos && end != std::string::npos)
            r.passMs = timeAt(chunks, end) - timeAt(chunks, begin);
        r.pageMs = r.passMs / kVerifyPages;
        if (output.find("Number of failed checksum: 0") == std::string::npos) r.why = "checksum failures";
    }
    if (r.exitCode != 0) r.why = "exit status " + std::to_string(r.exitCode) + (r.why.empty() ? "" : ", " + r.why);
    r.ok = r.why.empty();
    return r;
}

// ---- what the link itself costs on this machine ----------------------------------

double threadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct LinkCost {
    double rttMs = 0, rttP90Ms = 0;  // address command and its answer: wall time
    double exchangeCpuUs = 0;        // ... and the host's CPU for it
    double byteCpuUs = 0;            // CPU for one byte sent, one write() per byte
    int missed = 0;                  // answers that came after the read time-out
};

// Through the serial link (the same code as chexflash) against the simulated
// bootloader: the round trip of an address command and its one-byte answer,
// which every awaited reply costs on a pty even when the board answers at
// once; and the host's CPU for a byte sent, which is one write() per byte.
LinkCost measureLink(const std::string &boardsim, const std::string &dir, long baud) {
    LinkCost c;
    const Board board = startBoard(boardsim, dir, "boot", "", "");
    timer_slack_minimise();  // as chexflash does where it starts
    if (OpenSerialPort(board.link.c_str()) != 1 || SetBaudRate(static_cast<uint32_t>(baud)) != 1)
        die("cannot open " + board.link);
    const uint8_t address[3] = {'A', 0, 0};
    std::vector<double> t;
    constexpr int kExchanges = 2000, kWarmUp = 200;
    double cpu0 = 0;
    for (int i = 0; i < kWarmUp + kExchanges; ++i) {
        if (i == kWarmUp) cpu0 = threadCpuMs();
        const auto a = Clock::now();
        send_message2(address, 3);
        uint8_t reply = 0;
        if (read_message(1, &reply) != 1) {
            // Held up past the read time-out: let the late answer come and
            // drop it, and leave this exchange out.
            if (++c.missed > 20) die("the simulated bootloader does not answer");
            EmptyInput(100);
            continue;
        }
        if (i >= kWarmUp) t.push_back(msBetween(a, Clock::now()));
    }
    c.exchangeCpuUs = (threadCpuMs() - cpu0) * 1000.0 / static_cast<double>(t.size());
    // Bytes the bootloader takes as an unknown text command and never answers.
    constexpr int kBytes = 50000;
    const uint8_t x = 'x';
    send_message2(&x, 1000);
    const double cpu1 = threadCpuMs();
    for (int i = 0; i < kBytes; ++i) send_message2(&x, 1);
    c.byteCpuUs = (threadCpuMs() - cpu1) * 1000.0 / kBytes;
    send_message(".E");
    reapBoard(board.pid, 2000);
    std::sort(t.begin(), t.end());
    c.rttP90Ms = t[t.size() * 9 / 10];
    c.rttMs = median(t);
    return c;
}

// chexflash up to the point where it opens the port: start-up and loading
// the image, which every run pays before it talks to the board.
void measureStartUp(const std::string &chexflash, const std::string &image, const std::string &dir, double *wallMs,
                    double *cpuMs) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < 7; ++i) {
        int out = -1;
        const auto start = Clock::now();
        const pid_t pid = spawn({chexflash, "-c", "verify", "-f", image, "-p", dir + "/no-such-port"}, &out,
                                dir + "/startup.err");
        char buf[65536];
        while (read(out, buf, sizeof buf) > 0) {
        }
        close(out);
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        wall.push_back(msBetween(start, Clock::now()));
        cpu.push_back(tvMs(ru.ru_utime) + tvMs(ru.ru_stime));
    }
    *wallMs = median(wall);
    *cpuMs = median(cpu);
}

// Lateness of 1 ms sleeps on this machine: shows how noisy its timers are.
void timerLateness(double *p50, double *p99, double *worst) {
    std::vector<double> late;
    for (int i = 0; i < 1000; ++i) {
        const auto a = Clock::now();
        timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
        late.push_back(msBetween(a, Clock::now()) - 1.0);
    }
    std::sort(late.begin(), late.end());
    *p50 = late[500];
    *p99 = late[990];
    *worst = late.back();
}

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- summary --------------------------------------------------------------------

// The figures of the runs that succeeded, one list each.
struct Good {
    int count = 0;
    std::vector<double> wall, pass, page, cpu, user, sys, slow;
    long out = 0, in = 0;  // of the run with the fewest bytes: the one closest to the model
};

Good successful(const std::vector<Run> &runs) {
    Good g;
    for (const Run &r : runs) {
        if (!r.ok) continue;
        ++g.count;
        g.wall.push_back(r.wallMs);
        g.pass.push_back(r.passMs);
        g.page.push_back(r.pageMs);
        g.cpu.push_back(r.cpuMs());
        g.user.push_back(r.userMs);
        g.sys.push_back(r.sysMs);
        g.slow.push_back(r.slowMs);
        if (g.count == 1 || r.out + r.in < g.out + g.in) {
            g.out = r.out;
            g.in = r.in;
        }
    }
    return g;
}

// Over a line: the measured time against the line's floor, and the host's
// CPU against the line time of the bytes moved.
void summariseLine(const std::string &cmd, const std::vector<Run> &runs, double baud, double busyMs, double latencyMs,
                   double rttMs) {
    const Floor fl = floorFor(cmd == "write", baud, busyMs, latencyMs);
    const Good g = successful(runs);
    const std::vector<double> &wall = g.wall, &pass = g.pass, &page = g.page, &cpu = g.cpu;
    const long bytes = g.out + g.in;
    const int good = g.count;
    std::printf("\n== %s over a line at %.0f baud, busy %.1f ms, adapter latency %.0f ms: %d of %zu runs succeeded\n",
                cmd.c_str(), baud, busyMs, latencyMs, good, runs.size());
    if (good == 0) return;
    const double w = median(wall), c = median(cpu), lineMs = wireSeconds(bytes, baud) * 1000.0;
    const int pages = cmd == "write" ? kWritePages : kVerifyPages;
    std::printf("  wall time, median         %10.1f ms   (min %.1f, max %.1f)\n", w,
                *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()));
    std::printf("  floor over the line       %10.1f ms\n", fl.lineRunMs);
    // A verify behind an adapter waits for two answers a page, each held by it.
    const double target = cmd == "verify" && latencyMs > 0 ? 1.05 : 1.02;
    std::printf("  measured / floor          %10.4f      (target <= %.2f: %s)\n", w / fl.lineRunMs, target,
                w / fl.lineRunMs <= target ? "met" : "MISSED");
    // Every reply costs a wake-up of the board and one of the host that no
    // line time accounts for; the instant-line round trip measures them.
    const double withRtt = fl.lineRunMs + fl.run.answered * rttMs;
    std::printf("  floor + %d round trips x %.3f ms (pty, measured)  %.1f ms, ratio %.4f\n", fl.run.answered, rttMs,
                withRtt, w / withRtt);
    std::printf("  pass alone, median        %10.1f ms   (floor %.1f ms, ratio %.4f)\n", median(pass), fl.linePassMs,
                median(pass) / fl.linePassMs);
    std::printf("  per page, median          %10.3f ms   (floor %.3f ms)\n", median(page), fl.linePassMs / pages);
    std::printf("  entry and start-up        %10.1f ms   (floor %.1f ms)\n", w - median(pass), fl.lineEntryMs);
    std::printf("  bytes moved               %10ld      (wire log; the protocol model says %ld)\n", bytes,
                fl.run.out + fl.run.in);
    std::printf("  chexflash CPU, median     %10.1f ms\n", c);
    std::printf("  line time of those bytes  %10.1f ms\n", lineMs);
    // The CPU target is set for 115200 baud; at other speeds the share is only reported.
    if (baud == 115200) {
        std::printf("  CPU / line time           %10.2f %%    (target <= 2 %%: %s)\n", 100.0 * c / lineMs,
                    100.0 * c / lineMs <= 2.0 ? "met" : "MISSED");
    } else {
        std::printf("  CPU / line time           %10.2f %%\n", 100.0 * c / lineMs);
    }
}

void summarise(const std::string &cmd, const std::vector<Run> &runs, double rttMs) {
    const Floor fl = floorFor(cmd == "write");
    const Good g = successful(runs);
    const std::vector<double> &wall = g.wall, &pass = g.pass, &page = g.page, &cpu = g.cpu, &user = g.user,
                              &sys = g.sys, &slow = g.slow;
    const long out = g.out, in = g.in;
    const int good = g.count;
    std::printf("\n== %s: %d of %zu runs succeeded%s\n", cmd.c_str(), good, runs.size(),
                good < static_cast<int>(runs.size()) ? " (the failed ones are left out of the figures)" : "");
    if (good == 0) return;
    const double floorMs = fl.run.waitMs();
    const double w = median(wall), c = median(cpu);
    const long bytes = out + in;
    const double wire = wireSeconds(bytes, 115200.0) * 1000.0;
    std::printf("  wall time, median         %10.1f ms   (min %.1f, max %.1f)\n", w,
                *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()));
    std::printf("  floor on a pty            %10.1f ms\n", floorMs);
    std::printf("  measured / floor          %10.4f      (target <= 1.03: %s)\n", w / floorMs,
                w / floorMs <= 1.03 ? "met" : "MISSED");
    std::printf("  pass alone, median        %10.1f ms   (floor %.0f ms", median(pass), fl.pass.waitMs());
    if (fl.pass.waitMs() > 0) std::printf(", ratio %.4f", median(pass) / fl.pass.waitMs());
    std::printf(")\n");
    std::printf("  per page, median          %10.3f ms   (%s)\n", median(page),
                cmd == "write" ? "verdict to verdict; floor 26 ms" : "pass / 512");
    if (cmd == "write") {
        // Pages that a stalled machine (scheduler, hypervisor) held up: the
        // part of each page beyond median + 1 ms.
        const double stalls = median(slow);
        std::printf("  of which slow pages       %10.1f ms   (time beyond median + 1 ms, summed)\n", stalls);
        std::printf("  measured / floor, without them %5.4f\n", (w - stalls) / floorMs);
    }
    std::printf("  entry and start-up        %10.1f ms   (floor %.0f ms)\n", w - median(pass), fl.entry.waitMs());
    std::printf("  floor + pty round trips   %10.1f ms   (%d replies x %.3f ms); measured / that %.4f\n",
                floorMs + fl.run.answered * rttMs, fl.run.answered, rttMs, w / (floorMs + fl.run.answered * rttMs));
    std::printf("  chexflash CPU, median     %10.1f ms   (user %.1f, sys %.1f)\n", c, median(user), median(sys));
    // Runs whose bytes differ from the model by whole address commands sent
    // again (3 bytes out, 1 answer back each) retried an unanswered address.
    int equal = 0, retried = 0, other = 0;
    for (const Run &r : runs) {
        if (!r.ok) continue;
        const long extraOut = r.out - fl.run.out, extraIn = r.in - fl.run.in;
        if (extraOut == 0 && extraIn == 0) {
            ++equal;
        } else if (extraOut > 0 && extraOut % 3 == 0 && extraIn == extraOut / 3) {
            ++retried;
        } else {
            ++other;
        }
    }
    std::printf("  bytes host -> board       %10ld      (wire log; the protocol model says %ld)\n", out, fl.run.out);
    std::printf("  bytes board -> host       %10ld      (wire log; the protocol model says %ld)\n", in, fl.run.in);
    std::printf("  runs equal to the model   %10d      (%d more with address commands sent again, %d otherwise%s)\n",
                equal, retried, other, other > 0 ? ": CHECK" : "");
    std::printf("  CPU per byte moved        %10.3f us\n", c * 1000.0 / static_cast<double>(bytes));
    std::printf("  wire time at 115200       %10.1f ms   (10 bits per byte)\n", wire);
    std::printf("  CPU / wire time           %10.2f %%    (target <= 2 %%: %s)\n", 100.0 * c / wire,
                100.0 * c / wire <= 2.0 ? "met" : "MISSED");
}

// A full flash image (128 KiB) of fixed pseudo-random bytes, the same on
// every machine, so that every page is present and no page is blank.
int makeFlash(const char *path) {
    std::vector<unsigned char> bytes(512 * 256);
    uint32_t x = 0x2545F491u;
    for (unsigned char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        die(std::string("cannot write ") + path);
    return 0;
}

std::string arg(int argc, char **argv, const char *name, const char *fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    if (fallback == nullptr) die(std::string("missing ") + name);
    return fallback;
}

}  // namespace

int main(int argc, char **argv) {
    const double baud = std::atof(arg(argc, argv, "--speed", "115200").c_str());
    if (baud <= 0) die("bad --speed");
    bool line = false;
    for (int i = 1; i < argc; ++i) line = line || std::strcmp(argv[i], "--line") == 0;
    const double busyMs = std::atof(arg(argc, argv, "--busy", "0").c_str());
    const double latencyMs = std::atof(arg(argc, argv, "--rx-latency", "0").c_str());
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--floor") == 0) {
            if (line) {
                printLineFloor(baud, busyMs, latencyMs);
            } else {
                printFloor(baud);
            }
            return 0;
        }
        if (std::strcmp(argv[i], "--make-flash") == 0 && i + 1 < argc) return makeFlash(argv[i + 1]);
    }
    const std::string chexflash = arg(argc, argv, "--chexflash", nullptr);
    const std::string boardsim = arg(argc, argv, "--boardsim", nullptr);
    const std::string image = arg(argc, argv, "--image", nullptr);
    const std::string flash = arg(argc, argv, "--flash", nullptr);
    const std::string dir = arg(argc, argv, "--dir", nullptr);
    const int runs = std::atoi(arg(argc, argv, "--runs", "5").c_str());
    if (runs < 1) die("bad --runs");
    if (line) {
        g_lineArgs = {"--line", "--busy", arg(argc, argv, "--busy", "0")};
        if (latencyMs > 0) g_lineArgs.insert(g_lineArgs.end(), {"--rx-latency", arg(argc, argv, "--rx-latency", "0")});
    }
    signal(SIGPIPE, SIG_IGN);

    double rtt = 0;
    if (line) {
        printLineFloor(baud, busyMs, latencyMs);
    } else {
        printFloor(baud);
    }
    {
        double late50, late99, lateMax;
        timerLateness(&late50, &late99, &lateMax);
        std::printf("\nMachine: load average %s; 1 ms sleeps end late by %.3f ms (median), %.3f (p99), %.3f (worst)\n",
                    loadAverage().c_str(), late50, late99, lateMax);
        // The link's own cost is measured on an instant line, whatever the runs use.
        const auto lineArgs = g_lineArgs;
        g_lineArgs.clear();
        const LinkCost link = measureLink(boardsim, dir, static_cast<long>(baud));
        g_lineArgs = lineArgs;
        rtt = link.rttMs;
        std::printf("pty round trip, address command and answer: %.3f ms median, %.3f ms p90; host CPU %.1f us"
                    " (%d answers came after the read time-out)\n",
                    link.rttMs, link.rttP90Ms, link.exchangeCpuUs, link.missed);
        std::printf("host CPU per byte sent through the link (one write() each): %.3f us\n", link.byteCpuUs);
        double startWall = 0, startCpu = 0;
        measureStartUp(chexflash, image, dir, &startWall, &startCpu);
        std::printf("chexflash start-up and image load: %.1f ms wall, %.1f ms CPU\n", startWall, startCpu);
    }

    // Runs go on until `runs` have succeeded: a machine that stalls the board
    // beyond the read time-out makes a run fail (the protocol allows no
    // more), and such a run says nothing about chexflash.  At most 3 x runs.
    std::vector<Run> all[2];
    const char *cmds[2] = {"write", "verify"};
    for (int k = 0; k < 2; ++k) {
        std::printf("\n");
        int good = 0;
        for (int i = 1; good < runs && i <= 3 * runs; ++i) {
            const Run r = runOnce(chexflash, boardsim, image, flash, dir, cmds[k], i, static_cast<long>(baud));
            std::printf("%-6s run %2d: wall %9.1f ms  pass %9.1f ms  page %7.3f ms  slow %6.1f ms  cpu %6.1f ms"
                        "  out %6ld  in %5ld  %s\n",
                        cmds[k], i, r.wallMs, r.passMs, r.pageMs, r.slowMs, r.cpuMs(), r.out, r.in,
                        r.ok ? "ok" : ("FAILED: " + r.why).c_str());
            std::fflush(stdout);
            all[k].push_back(r);
            if (r.ok) ++good;
        }
    }
    for (int k = 0; k < 2; ++k) {
        if (line) {
            summariseLine(cmds[k], all[k], baud, busyMs, latencyMs, rtt);
        } else {
            summarise(cmds[k], all[k], rtt);
        }
    }
    std::printf("\nMachine afterwards: load average %s\n", loadAverage().c_str());
    return 0;
}
