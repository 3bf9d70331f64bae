// chex_load_file: loads a chex file the way chexflash does and prints the
// lines per second; with --objcopy, times "objcopy -I ihex -O binary" on the
// same data written as plain Intel HEX, in the same run, and prints the ratio.
//
//   chex_load_file FILE.chex [--repeats N] [--objcopy FILE.hex]
//
// Each figure is the median of N runs (default 5); the file is read once
// before timing, so that both tools start from the page cache.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "flasher_image.h"
#include "flasher_options.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Lines and bytes of a file; reading it also brings it into the page cache.
bool measureFile(const char *path, long *lines, long *bytes) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::vector<char> buf(1 << 20);
    *lines = *bytes = 0;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        *bytes += static_cast<long>(n);
        *lines += std::count(buf.data(), buf.data() + n, '\n');
    }
    std::fclose(f);
    return true;
}

// One load through the loader; its notices go to /dev/null.
double timeLoad(const char *path) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    const auto start = Clock::now();
    ext_address = 0;
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    loadChexFile(f);
    std::fclose(f);
    const double s = secondsSince(start);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return s;
}

double timeObjcopy(const char *hex, const std::string &out) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("objcopy", "objcopy", "-I", "ihex", "-O", "binary", hex, out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "objcopy failed on %s\n", hex);
        std::exit(1);
    }
    return secondsSince(start);
}

}  // namespace

int main(int argc, char **argv) {
    const char *chex = nullptr;
    const char *hex = nullptr;
    int repeats = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
            repeats = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--objcopy") == 0 && i + 1 < argc) {
            hex = argv[++i];
        } else {
            chex = argv[i];
        }
    }
    if (chex == nullptr || repeats < 1) {
        std::fprintf(stderr, "usage: chex_load_file FILE.chex [--repeats N] [--objcopy FILE.hex]\n");
        return 2;
    }
    long lines = 0, bytes = 0;
    if (!measureFile(chex, &lines, &bytes)) {
        std::perror(chex);
        return 1;
    }
    std::vector<double> loads;
    for (int i = 0; i < repeats; ++i) loads.push_back(timeLoad(chex));
    const double load = median(loads);
    std::printf("chex loader  %-28s %9ld lines %11ld bytes  %9.3f ms  %7.2f M lines/s  %7.1f MB/s\n", chex, lines,
                bytes, load * 1e3, lines / load / 1e6, bytes / load / 1e6);
    if (hex != nullptr) {
        long hexLines = 0, hexBytes = 0;
        if (!measureFile(hex, &hexLines, &hexBytes)) {
            std::perror(hex);
            return 1;
        }
        const std::string out = std::string(hex) + ".bin";
        std::vector<double> runs;
        for (int i = 0; i < repeats; ++i) runs.push_back(timeObjcopy(hex, out));
        std::remove(out.c_str());
        const double oc = median(runs);
        std::printf("objcopy      %-28s %9ld lines %11ld bytes  %9.3f ms  %7.2f M lines/s  %7.1f MB/s\n", hex, hexLines,
                    hexBytes, oc * 1e3, hexLines / oc / 1e6, hexBytes / oc / 1e6);
        std::printf("chex loader lines/s over objcopy lines/s: %.2f\n", (lines / load) / (hexLines / oc));
    }
    return 0;
}
