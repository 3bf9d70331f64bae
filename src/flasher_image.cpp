// The flash page image: loading a chex stream and listing its pages.
#include "flasher_image.h"

#include <cstdio>
#include <cstring>

#include "board_layout.h"
#include "interrupt_report.h"
#include "page_image.h"
#include "platform/interrupt.h"

chex_faults_t imageFaults = {};

namespace {

// Files a rejected line under its cause.  -2 is both a first token that is
// not "C" and a record of another type.
void countRejected(int result, bool leadC, chex_faults_t *faults) {
    switch (result) {
        case -3:
            ++faults->checksumErrors;
            break;
        case -2:
            ++(leadC ? faults->otherTypes : faults->notChex);
            break;
        default:
            ++faults->badLengths;
            break;
    }
}

}  // namespace

int loadChexFile(std::FILE *stream, chex_faults_t *faults) {
    static line_t line;  // one record for the whole file, as the parser expects
    chex_faults_t found = {};

    for (auto &page : allPageBuffer) initPageBuffer(&page);

    setParserNotes(true);
    for (;;) {
        // A FIFO, a terminal or /dev/zero may never end: an interrupt does.
        stopIfInterrupted(run_stage_t::before_port);
        if (std::fgets(linebuf, sizeof linebuf, stream) == nullptr) {
            if (!std::ferror(stream) || !interrupt_pending()) break;
            continue;
        }
        chomp(linebuf);
        // A page code counts only for the line that carries it.
        line.isValidRawCBytes = 0;
        line.badCDigits = 0;
        token_t tokens[kMaxLineTokens];
        const int tokenCount = lineTokenizer(linebuf, tokens);
        const bool codeGiven = tokenCount == 3;
        const bool leadC = tokenCount > 0 && tokens[0].len == 1 && tokens[0].start[0] == 'C';
        const int result = parseLine(linebuf, &line);
        if (result == -5) continue;
        if (result < 0) {
            countRejected(result, leadC, &found);
            // The next line's notes are the first that would go over.
            if (rejectedLines(found) == kMaxLineNotes) setParserNotes(false);
            continue;
        }
        if (line.isValidRawCBytes == 4 && line.badCDigits != 0) ++found.badPageCodes;
        if (codeGiven && line.isValidRawCBytes != 4) ++found.shortPageCodes;
        fillPageBuffer(&allPageBuffer[getPageIdx(line.addressB)], &line);
    }
    setParserNotes(true);
    const int hiddenNotes = rejectedLines(found) - kMaxLineNotes;
    if (hiddenNotes > 0) std::fprintf(stderr, "NOTE: %d more line(s) neglected, not shown\n", hiddenNotes);
    if (faults != nullptr) *faults = found;
    return found.checksumErrors;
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
