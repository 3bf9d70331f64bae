// The flash page image and the counts of what its load found.
#include "page_image.h"

pagebuffer_t allPageBuffer[kPageCount];
char linebuf[kLineBufSize];

// The page index is the byte address shifted right by 8, so each page is 256 bytes. For example,
// 0x1234 gives page 0x12, which is 18.
uint16_t getPageIdx(uint32_t addressB) { return static_cast<uint16_t>(addressB >> 8); }

int presentPages(int pages) {
    int n = 0;
    // A page counts as present when its isValidCryptoCheckSum flag is nonzero; pages must not
    // exceed kPageCount.
    for (int i = 0; i < pages; ++i) n += allPageBuffer[i].isValidCryptoCheckSum != 0 ? 1 : 0;
    return n;
}

int rejectedLines(const chex_faults_t &faults) {
    // Each rejected line counts under exactly one cause, so this sum is the number of rejected
    // lines.
    return faults.checksumErrors + faults.badLengths + faults.notChex + faults.otherTypes;
}

bool imageWhole(const chex_faults_t &faults) {
    return rejectedLines(faults) == 0 && faults.badPageCodes == 0 && faults.shortPageCodes == 0;
}
