// Cost of the serial link's basic exchanges over a pseudo-terminal.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "interface.h"
#include "platform/timer_slack.h"
#include "pty.h"

namespace {

// read_message(1, ...) on a silent line: one read time-out.
void BM_ReadSilentLine(benchmark::State &state) {
    timer_slack_minimise();  // as chexflash does where it starts
    Pty pty = openPty();
    OpenSerialPort(pty.slave.c_str());
    SetBaudRate(19200);
    uint8_t b = 0;
    for (auto _ : state) benchmark::DoNotOptimize(read_message(1, &b));
    closePty(pty);
}
BENCHMARK(BM_ReadSilentLine)->Unit(benchmark::kMillisecond)->Iterations(100);

// One write command: "Dcc" and a 260-byte block, each byte its own write,
// while the far side drains the line.
void BM_SendPage(benchmark::State &state) {
    timer_slack_minimise();
    Pty pty = openPty();
    OpenSerialPort(pty.slave.c_str());
    SetBaudRate(115200);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        unsigned char sink[4096];
        while (!stop.load()) {
            pollfd p = {pty.master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && read(pty.master, sink, sizeof sink) <= 0) break;
        }
    });
    uint8_t block[260];
    for (int i = 0; i < 260; ++i) block[i] = static_cast<uint8_t>(i);
    for (auto _ : state) {
        send_message("Dcc");
        send_message2(block, 260);
    }
    state.SetBytesProcessed(state.iterations() * 263);
    stop = true;
    drain.join();
    closePty(pty);
}
BENCHMARK(BM_SendPage)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
