#include "chex.h"

#include <cstdio>
#include <cstring>

#include "board.h"

void chex_image_init(chex_image* img) {
  std::memset(img->data, 0xFF, sizeof img->data);
  std::memset(img->used, 0, sizeof img->used);
}

bool chex_add(chex_image* img, uint32_t addr, const uint8_t* bytes, size_t n, char* err, size_t err_len) {
  if (addr > CHEX_LIMIT || n > CHEX_LIMIT - addr) {
    std::snprintf(err, err_len, "%zu bytes at 0x%X go beyond 0x%X", n, addr, CHEX_LIMIT);
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    if (img->used[addr + i]) {
      std::snprintf(err, err_len, "byte at 0x%zX given twice", addr + i);
      return false;
    }
  }
  std::memcpy(img->data + addr, bytes, n);
  std::memset(img->used + addr, 1, n);
  return true;
}

void chex_emit(const chex_image* img, chex_line_fn fn, void* ctx) {
  bool extended = false;
  int64_t last_page = -1;
  for (uint32_t slot = 0; slot < CHEX_LIMIT; slot += CHEX_RECORD_LEN) {
    bool any = false;
    for (uint32_t i = 0; i < CHEX_RECORD_LEN && !any; i++) any = img->used[slot + i];
    if (!any) continue;
    if (slot >= 0x10000 && !extended) {
      fn(CHEX_EXTENSION_LINE, ctx);
      extended = true;
    }
    char line[CHEX_LINE_CAP];
    int len = std::snprintf(line, sizeof line, "C:%02X%04X00", CHEX_RECORD_LEN, slot & 0xFFFF);
    uint8_t sum = static_cast<uint8_t>(CHEX_RECORD_LEN + ((slot >> 8) & 0xFF) + (slot & 0xFF));
    for (uint32_t i = 0; i < CHEX_RECORD_LEN; i++) {
      uint8_t v = img->data[slot + i];
      sum = static_cast<uint8_t>(sum + v);
      len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X", v);
    }
    len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X",
                         static_cast<uint8_t>(0x100 - sum));
    int64_t page = slot / BOARD_PAGE_SIZE;
    if (page != last_page) {
      last_page = page;
      uint32_t code = boardsim_page_checksum(img->data + page * BOARD_PAGE_SIZE);
      len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), ":%08X", code);
    }
    std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "\r\n");
    fn(line, ctx);
  }
}
