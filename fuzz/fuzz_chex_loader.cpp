// Fuzz target: the chex loader.  Each input is read once as a whole file
// through loadChexFile (from memory, with fmemopen) and once as a single line
// through chomp and parseLine.  Besides the sanitizers, the loader's own
// promises are checked: page numbers below 512, every present page filed
// under its own number, accepted addresses below 0x20000.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flasher_image.h"
#include "intel_hex.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void loadWholeFile(const uint8_t *data, std::size_t size) {
    if (size == 0) return;  // fmemopen refuses an empty buffer
    std::FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (stream == nullptr) return;
    ext_address = 0;  // module state of the parser: one file per run
    chex_faults_t faults;
    std::memset(&faults, 0xFF, sizeof faults);
    const int checksumErrors = loadChexFile(stream, &faults);
    std::fclose(stream);
    check(checksumErrors == faults.checksumErrors);
    // Every rejected line takes at least one byte of the file, each record
    // 44 of them.
    const int rejected = rejectedLines(faults);
    check(faults.checksumErrors >= 0 && static_cast<std::size_t>(faults.checksumErrors) * 44 <= size);
    check(faults.badLengths >= 0 && faults.notChex >= 0 && faults.otherTypes >= 0);
    check(static_cast<std::size_t>(rejected) <= size);
    check(static_cast<std::size_t>(faults.otherTypes) * 44 <= size);
    // Each counted page code rides on an accepted line with a page-code token.
    check(faults.badPageCodes >= 0 && static_cast<std::size_t>(faults.badPageCodes) * 53 <= size);
    check(faults.shortPageCodes >= 0 && static_cast<std::size_t>(faults.shortPageCodes) * 46 <= size);
    for (int i = 0; i < kPageCount; ++i) {
        const pagebuffer_t &page = allPageBuffer[i];
        if (page.isValidCryptoCheckSum == 0) continue;
        check(getPageIdx(page.base_address) == i);
        check(page.base_address == static_cast<uint32_t>(i) * 256);
        check(page.len == 256);
    }
    print_hexFile_Statistics();
}

void parseOneLine(const uint8_t *data, std::size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    chomp(text.data());
    check(std::strlen(text.data()) <= size);
    line_t line;
    std::memset(&line, 0, sizeof line);
    ext_address = 0;
    const int result = parseLine(text.data(), &line);
    check(result == 0 || result == -1 || result == -2 || result == -3 || result == -5 || result == -11);
    if (result == 0) {
        check(line.rawLength == 21);
        check(line.addressB < 0x20000);
        check(getPageIdx(line.addressB) < kPageCount);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    loadWholeFile(data, size);
    parseOneLine(data, size);
    return 0;
}
