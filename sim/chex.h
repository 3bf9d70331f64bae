// chex files: 16-byte Intel HEX data records behind "C:", the first record
// of each 256-byte page followed by ":" and the page code, which is the
// boardsim page checksum (board.h) of that page as it will be on the board.
//
//   C:10120000000102030405060708090A0B0C0D0E0F66:1A2B0000
//
// Addresses from 0x10000 up are written with their low 16 bits after a
// single extended segment line "C:020000021000EC".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kChexLimit = 0x20000;
constexpr uint32_t kChexRecordLen = 16;
constexpr char kChexExtensionLine[] = "C:020000021000EC\r\n";
// "C:" + 42 hex digits + ":" + 8 hex digits + "\r\n" + NUL.
constexpr size_t kChexLineCap = 64;

struct chex_image_t {
    uint8_t data[kChexLimit];  // 0xFF where nothing was added
    bool used[kChexLimit];
};

void chexImageInit(chex_image_t *img);
// Places n bytes at addr. Fails on addresses beyond kChexLimit and on
// bytes that overlap earlier ones.
bool chexAdd(chex_image_t *img, uint32_t addr, const uint8_t *bytes, size_t n, char *err, size_t errLen);

// Called once per output line; line includes its "\r\n".
using chex_line_fn_t = void (*)(const char *line, void *ctx);
// Emits the records, in address order, for every 16-byte slot that holds
// at least one added byte (the rest of the slot padded with 0xFF).
void chexEmit(const chex_image_t *img, chex_line_fn_t fn, void *ctx);
