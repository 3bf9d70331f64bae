// Loading a full chex image (512 pages: 8,192 data lines and the extension line).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "flasher_image.h"

namespace {

// Counts every operator new call made in the process; the benchmark reads it before and after a
// single load, so relaxed ordering is enough.
std::atomic<long> g_allocations{0};

// Builds two 64 KiB halves of 16-byte data records (4,096 lines each) with the extension line
// between them; each record's last byte is the negated sum of the other 20, so all 21 bytes sum to
// zero mod 256, and for example address 0x0010 in half 0 carries data bytes 0x70 to 0x7F.
std::string makeFullImage() {
    std::string text;
    char line[64];
    for (int half = 0; half < 2; ++half) {
        if (half == 1) text += "C:020000021000EC\r\n";
        for (int address = 0; address < 0x10000; address += 16) {
            uint8_t rec[21] = {0x10, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0};
            for (int i = 0; i < 16; ++i) rec[4 + i] = static_cast<uint8_t>(address * 7 + i + half);
            uint8_t sum = 0;
            for (int i = 0; i < 20; ++i) sum = static_cast<uint8_t>(sum + rec[i]);
            rec[20] = static_cast<uint8_t>(-sum);
            int n = std::snprintf(line, sizeof line, "C:");
            for (uint8_t b : rec) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X", b);
            text += line;
            // Records at multiples of 0x100 (256 per half) get extra text after their checksum, so
            // the load also meets such lines.
            if ((address & 0xFF) == 0) text += ":12345678";
            text += "\r\n";
        }
    }
    return text;
}

void BM_LoadFullImage(benchmark::State &state) {
    // Static, so the text is built once, outside the timed loop.
    static const std::string text = makeFullImage();
    const long lines = 8192 + 1;
    long allocations = 0;
    for (auto _ : state) {
        // Reset so that every iteration starts from the state the first load saw.
        ext_address = 0;
        std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        std::FILE *saved = stdout;
        // Opened before the allocation snapshot, so this stream's own allocations are not charged
        // to the loader.
        stdout = std::fopen("/dev/null", "w");  // the extension notice
        const long before = g_allocations.load();
        benchmark::DoNotOptimize(loadChexFile(f));
        // Only allocations made inside loadChexFile are added.
        allocations += g_allocations.load() - before;
        std::fclose(stdout);
        stdout = saved;
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
    state.counters["allocs_per_load"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LoadFullImage)->Unit(benchmark::kMillisecond);

}  // namespace

// Counts operator new so the benchmark can show the loader allocates nothing.
void *operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-size request asks malloc for one byte, so that the only null result is a real
    // failure, which throws.
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Both forms free, matching the malloc in operator new.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
