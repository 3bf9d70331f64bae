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

constexpr uint32_t CHEX_LIMIT = 0x20000;
constexpr uint32_t CHEX_RECORD_LEN = 16;
constexpr char CHEX_EXTENSION_LINE[] = "C:020000021000EC\r\n";
// "C:" + 42 hex digits + ":" + 8 hex digits + "\r\n" + NUL.
constexpr size_t CHEX_LINE_CAP = 64;

struct chex_image {
  uint8_t data[CHEX_LIMIT];  // 0xFF where nothing was added
  bool used[CHEX_LIMIT];
};

void chex_image_init(chex_image* img);
// Places n bytes at addr. Fails on addresses beyond CHEX_LIMIT and on
// bytes that overlap earlier ones.
bool chex_add(chex_image* img, uint32_t addr, const uint8_t* bytes, size_t n, char* err, size_t err_len);

// Called once per output line; line includes its "\r\n".
using chex_line_fn = void (*)(const char* line, void* ctx);
// Emits the records, in address order, for every 16-byte slot that holds
// at least one added byte (the rest of the slot padded with 0xFF).
void chex_emit(const chex_image* img, chex_line_fn fn, void* ctx);
