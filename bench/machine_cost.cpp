// What the machine itself costs: the serial link's round trip and CPU over
// a pseudo-terminal, the lateness of its timers, its load.
#include "machine_cost.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench_stats.h"
#include "flash_run.h"
#include "interface.h"
#include "platform/timer_slack.h"

namespace {

double threadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

}  // namespace

LinkCost measureLink(const std::string &boardsim, const std::string &dir, long baud) {
    LinkCost c;
    Boardsim board = startBoard(boardsim, dir, "boot", "", "");
    timer_slack_minimise();  // as chexflash does where it starts
    if (OpenSerialPort(board.link.c_str()) != 1 || SetBaudRate(static_cast<uint32_t>(baud)) != 1)
        die("cannot open " + board.link);
    const uint8_t address[3] = {'A', 0, 0};
    std::vector<double> t;
    constexpr int kExchanges = 2000, kWarmUp = 200;
    double cpu0 = 0;
    for (int i = 0; i < kWarmUp + kExchanges; ++i) {
        if (i == kWarmUp) cpu0 = threadCpuMs();
        const auto a = BenchClock::now();
        send_message2(address, 3);
        uint8_t reply = 0;
        if (read_message(1, &reply) != 1) {
            // Held up past the read time-out: let the late answer come and
            // drop it, and leave this exchange out.
            if (++c.missed > 20) die("the simulated bootloader does not answer");
            EmptyInput(100);
            continue;
        }
        if (i >= kWarmUp) t.push_back(msBetween(a, BenchClock::now()));
    }
    c.exchangeCpuUs = (threadCpuMs() - cpu0) * 1000.0 / static_cast<double>(t.size());
    // Bytes the bootloader takes as an unknown text command and never answers.
    constexpr int kBytes = 50000;
    const uint8_t x = 'x';
    uint8_t xs[1000];
    std::memset(xs, x, sizeof xs);
    send_message2(xs, sizeof xs);
    const double cpu1 = threadCpuMs();
    for (int i = 0; i < kBytes; ++i) send_message2(&x, 1);
    c.byteCpuUs = (threadCpuMs() - cpu1) * 1000.0 / kBytes;
    send_message(".E");
    reapBoard(board, 2000);
    std::sort(t.begin(), t.end());
    c.rttP90Ms = t[t.size() * 9 / 10];
    c.rttMs = median(t);
    return c;
}

void timerLateness(double *p50, double *p99, double *worst) {
    std::vector<double> late;
    for (int i = 0; i < 1000; ++i) {
        const auto a = BenchClock::now();
        timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
        late.push_back(msBetween(a, BenchClock::now()) - 1.0);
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
