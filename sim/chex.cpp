/*
 * Builds a sparse image of up to kChexLimit bytes and prints it as chex text. chexImageInit must
 * run first: it sets every byte to 0xFF and marks none as used. chexAdd then copies blocks in and
 * marks them used, refusing any overlap. chexEmit reads both arrays, sends each line to the
 * caller's callback, and ends the first record of each page with that page's code.
 */
#include "chex.h"

#include <cstdio>
#include <cstring>

#include "board.h"

void chexImageInit(chex_image_t *img) {
    std::memset(img->data, 0xFF, sizeof img->data);
    std::memset(img->used, 0, sizeof img->used);
}

bool chexAdd(chex_image_t *img, uint32_t addr, const uint8_t *bytes, size_t n, char *err, size_t errLen) {
    // Testing addr first keeps kChexLimit - addr from wrapping. For example, 0x10 bytes at 0x1FFF0
    // end exactly at the limit and pass, while 0x11 bytes fail.
    if (addr > kChexLimit || n > kChexLimit - addr) {
        std::snprintf(err, errLen, "%zu bytes at 0x%X go beyond 0x%X", n, addr, kChexLimit);
        return false;
    }
    // Every byte is checked before any is copied, so a failed add leaves the image as it was.
    for (size_t i = 0; i < n; i++) {
        if (img->used[addr + i]) {
            std::snprintf(err, errLen, "byte at 0x%zX given twice", addr + i);
            return false;
        }
    }
    std::memcpy(img->data + addr, bytes, n);
    std::memset(img->used + addr, 1, n);
    return true;
}

void chexEmit(const chex_image_t *img, chex_line_fn_t fn, void *ctx) {
    bool extended = false;
    int64_t lastPage = -1;
    for (uint32_t slot = 0; slot < kChexLimit; slot += kChexRecordLen) {
        bool any = false;
        for (uint32_t i = 0; i < kChexRecordLen && !any; i++) any = img->used[slot + i];
        if (!any) continue;
        // Slots are visited in ascending order, so the single extension line comes before the
        // first slot at or above 0x10000 and covers all later ones.
        if (slot >= 0x10000 && !extended) {
            fn(kChexExtensionLine, ctx);
            extended = true;
        }
        char line[kChexLineCap];
        int len = std::snprintf(line, sizeof line, "C:%02X%04X00", kChexRecordLen, slot & 0xFFFF);
        // The sum covers the length, both address bytes, record type 0 and all 16 data bytes;
        // 0x100 - sum is the Intel HEX two's-complement check byte.
        uint8_t sum = static_cast<uint8_t>(kChexRecordLen + ((slot >> 8) & 0xFF) + (slot & 0xFF));
        for (uint32_t i = 0; i < kChexRecordLen; i++) {
            uint8_t v = img->data[slot + i];
            sum = static_cast<uint8_t>(sum + v);
            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X", v);
        }
        len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X",
                             static_cast<uint8_t>(0x100 - sum));
        // The code is computed over the whole page, 0xFF fill included, and is added only when the
        // page changes between emitted records.
        int64_t page = slot / kBoardPageSize;
        if (page != lastPage) {
            lastPage = page;
            uint32_t code = boardsimPageChecksum(img->data + page * kBoardPageSize);
            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), ":%08X", code);
        }
        std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "\r\n");
        fn(line, ctx);
    }
}
