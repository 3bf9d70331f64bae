// The flash page image: loading a chex stream and listing its pages.
#include <cstdio>
#include <cstring>

#include "flasher.h"

pagebuffer_t allPageBuffer[kPageCount];
char linebuf[kLineBufSize];

uint16_t getPageIdx(uint32_t addressB) {
    return static_cast<uint16_t>(addressB >> 8);
}

int loadChexFile(std::FILE *stream, int *badPageCodes) {
    static line_t line;  // one record for the whole file, as the parser expects
    int checksumErrors = 0;
    if (badPageCodes != nullptr) *badPageCodes = 0;

    for (auto &page : allPageBuffer) initPageBuffer(&page);

    while (std::fgets(linebuf, sizeof linebuf, stream) != nullptr) {
        chomp(linebuf);
        // A page code counts only for the line that carries it.
        line.isValidRawCBytes = 0;
        line.badCDigits = 0;
        const int result = parseLine(linebuf, &line);
        if (result == -3) ++checksumErrors;
        if (result < 0) continue;
        if (line.isValidRawCBytes == 4 && line.badCDigits != 0 && badPageCodes != nullptr) ++*badPageCodes;
        fillPageBuffer(&allPageBuffer[getPageIdx(line.addressB)], &line);
    }
    return checksumErrors;
}

namespace {

void printPresentPages(int first, int last) {
    for (int i = first; i <= last; ++i) {
        if (allPageBuffer[i].isValidCryptoCheckSum != 0) {
            std::printf(" %d", getPageIdx(allPageBuffer[i].base_address));
        }
    }
}

}  // namespace

void print_hexFile_Statistics() {
    std::puts("Firmware pages in chex:\r");
    printPresentPages(0, kFirmwarePages - 1);
    std::puts("\r\nBootloader section pages in chex:\r");
    printPresentPages(kFirmwarePages, kPageCount - 1);
    std::puts("\r");
}
