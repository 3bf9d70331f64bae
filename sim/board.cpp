#include "board.h"

#include <cstring>

namespace {

constexpr uint8_t REPLY_OK = '\r';
constexpr uint8_t REPLY_REFUSED = 'N';
constexpr uint8_t ERASE_KEY[4] = {0xBA, 0xDF, 0xCC, 0xFC};
constexpr size_t WRITE_LEN = BOARD_PAGE_SIZE + 4;

void out_put(board_out* out, const void* data, size_t n) {
  size_t room = BOARD_OUT_CAP - out->len;
  if (n > room) n = room;
  std::memcpy(out->data + out->len, data, n);
  out->len += n;
}

bool page_matches(int32_t selector, uint32_t page) {
  return selector >= 0 && static_cast<uint32_t>(selector) == page;
}

// Sends one reply. page_cmd tells whether it answers a page command, for
// garbage aimed at one page.
void reply(board* b, board_out* out, const void* data, size_t n, bool page_cmd) {
  const board_faults& f = b->faults;
  if (f.garbage_count > 0) {
    bool aimed = f.garbage_page == BOARD_ALL_PAGES ||
                 (page_cmd && b->has_page && page_matches(f.garbage_page, b->page));
    if (aimed) {
      uint8_t junk[BOARD_MAX_GARBAGE];
      uint32_t count = f.garbage_count < BOARD_MAX_GARBAGE ? f.garbage_count : BOARD_MAX_GARBAGE;
      std::memset(junk, BOARD_GARBAGE_BYTE, count);
      out_put(out, junk, count);
    }
  }
  out_put(out, data, n);
}

void reply_text(board* b, board_out* out, const char* text, size_t n) {
  reply(b, out, text, n, false);
}

void text_reset(board* b) {
  b->text_len = 0;
  b->text_overflow = false;
}

bool text_is(const board* b, const char* cmd) {
  size_t n = std::strlen(cmd);
  return !b->text_overflow && b->text_len == n && std::memcmp(b->text, cmd, n) == 0;
}

void text_command(board* b, board_out* out) {
  board_mode m = b->mode;
  if (text_is(b, "S")) {
    if (m == board_mode::tarvelin) reply_text(b, out, BOARD_ID_TARVELIN, sizeof BOARD_ID_TARVELIN - 1);
    if (m == board_mode::boot) reply_text(b, out, BOARD_ID_BOOT, sizeof BOARD_ID_BOOT - 1);
  } else if (text_is(b, "mxc")) {
    if (m == board_mode::man) reply_text(b, out, BOARD_ID_MAN, sizeof BOARD_ID_MAN - 1);
    if (m == board_mode::m168) reply_text(b, out, BOARD_ID_M168, sizeof BOARD_ID_M168 - 1);
  } else if (text_is(b, "mci")) {
    reply_text(b, out, b->serial, BOARD_SERIAL_LEN);
  } else if (text_is(b, "Eov")) {
    if (m == board_mode::tarvelin) b->mode = board_mode::man;
  } else if (text_is(b, "Mankq72kq")) {
    if (m == board_mode::man || m == board_mode::m168) b->mode = board_mode::boot;
  }
}

void enter_boot(board* b) {
  b->mode = board_mode::boot;
  b->parse = board_parse::idle;
  text_reset(b);
}

void text_byte(board* b, uint8_t in, uint8_t prev, board_out* out) {
  if (b->mode == board_mode::tarvelin && prev == 0x7F && in == '3') {
    enter_boot(b);
    return;
  }
  if (in == '.') {
    text_command(b, out);
    text_reset(b);
    return;
  }
  if (b->text_len < sizeof b->text) {
    b->text[b->text_len++] = in;
  } else {
    b->text_overflow = true;
  }
}

// Counts a completed page command. Returns false when the board has gone
// silent from this command on.
bool page_command(board* b) {
  b->page_commands++;
  if (b->faults.silent_from != 0 && b->page_commands >= b->faults.silent_from) {
    b->dead = true;
    return false;
  }
  return true;
}

bool page_valid(const board* b) { return b->has_page && b->page < BOARD_PAGE_COUNT; }

uint8_t* page_ptr(board* b) { return b->flash + static_cast<size_t>(b->page) * BOARD_PAGE_SIZE; }

void reply_byte(board* b, board_out* out, uint8_t v) { reply(b, out, &v, 1, true); }

void do_address(board* b, board_out* out, uint32_t page) {
  const board_faults& f = b->faults;
  if (page_matches(f.drop_address_page, page) && (f.drop_address_always || b->address_drops == 0)) {
    b->address_drops++;
    return;
  }
  b->has_page = true;
  b->page = page;
  reply_byte(b, out, f.address_reply);
}

void do_erase(board* b, board_out* out) {
  if (b->faults.drop_erase) return;
  if (!page_valid(b)) {
    reply_byte(b, out, REPLY_REFUSED);
    return;
  }
  std::memset(page_ptr(b), 0xFF, BOARD_PAGE_SIZE);
  b->flash_changed = true;
  reply_byte(b, out, REPLY_OK);
}

void do_write(board* b, board_out* out) {
  const board_faults& f = b->faults;
  const uint8_t* data = b->page_buf;
  const uint8_t* code = b->page_buf + BOARD_PAGE_SIZE;
  uint32_t given = static_cast<uint32_t>(code[0]) << 24 | static_cast<uint32_t>(code[1]) << 16 |
                   static_cast<uint32_t>(code[2]) << 8 | code[3];
  uint8_t answer[2];
  size_t n = 1;
  if (!page_valid(b) || (f.check_page_code && given != boardsim_page_checksum(data))) {
    answer[0] = REPLY_REFUSED;
  } else if (page_matches(f.write_reply_page, b->page)) {
    answer[0] = f.write_reply;
  } else {
    answer[0] = REPLY_OK;
  }
  // A refusal leaves the page alone. Programming replaces the page's
  // contents outright; real flash could only clear bits without an erase,
  // the model does not go that far.
  if (answer[0] != REPLY_REFUSED) {
    std::memcpy(page_ptr(b), data, BOARD_PAGE_SIZE);
    b->flash_changed = true;
  }
  if (f.write_extra >= 0) answer[n++] = static_cast<uint8_t>(f.write_extra);
  reply(b, out, answer, n, true);
}

void do_checksum(board* b, board_out* out) {
  const board_faults& f = b->faults;
  uint8_t answer[4] = {REPLY_REFUSED, REPLY_REFUSED, REPLY_REFUSED, REPLY_REFUSED};
  if (page_valid(b)) {
    uint32_t sum = boardsim_page_checksum(page_ptr(b));
    if (page_matches(f.bad_checksum_page, b->page)) sum ^= 0x00010000u;
    answer[0] = static_cast<uint8_t>(sum >> 24);
    answer[1] = static_cast<uint8_t>(sum >> 16);
    answer[2] = static_cast<uint8_t>(sum >> 8);
    answer[3] = static_cast<uint8_t>(sum);
  }
  size_t n = 4;
  bool cut = f.short_checksum_page == BOARD_ALL_PAGES ||
             (b->has_page && page_matches(f.short_checksum_page, b->page));
  if (cut) n = f.short_checksum_len < 4 ? f.short_checksum_len : 3;
  if (n > 0) reply(b, out, answer, n, true);
}

void boot_byte(board* b, uint8_t in, uint8_t prev, board_out* out) {
  switch (b->parse) {
    case board_parse::idle:
      if (in == 'A') {
        b->parse = board_parse::addr_hi;
      } else if (in == 'D') {
        b->parse = board_parse::d_first;
      } else if (in == 'E') {
        // End of the dialogue: the board starts its firmware again.
        b->mode = board_mode::tarvelin;
        b->ends++;
        text_reset(b);
        return;
      } else {
        text_byte(b, in, prev, out);
        return;
      }
      text_reset(b);
      return;
    case board_parse::addr_hi:
      b->addr_hi = in;
      b->parse = board_parse::addr_lo;
      return;
    case board_parse::addr_lo:
      b->parse = board_parse::idle;
      if (page_command(b)) do_address(b, out, static_cast<uint32_t>(b->addr_hi) << 8 | in);
      return;
    case board_parse::d_first:
      if (in == ERASE_KEY[0]) {
        b->parse = board_parse::erase_key;
        b->parse_count = 1;
      } else if (in == 'c') {
        b->parse = board_parse::write_c;
      } else if (in == 'C') {
        b->parse = board_parse::sum_c;
      } else {
        b->parse = board_parse::idle;
        boot_byte(b, in, prev, out);
      }
      return;
    case board_parse::erase_key:
      if (in != ERASE_KEY[b->parse_count]) {
        b->parse = board_parse::idle;
        boot_byte(b, in, prev, out);
        return;
      }
      if (++b->parse_count == sizeof ERASE_KEY) {
        b->parse = board_parse::idle;
        if (page_command(b)) do_erase(b, out);
      }
      return;
    case board_parse::write_c:
      if (in == 'c') {
        b->parse = board_parse::write_data;
        b->parse_count = 0;
      } else {
        b->parse = board_parse::idle;
        boot_byte(b, in, prev, out);
      }
      return;
    case board_parse::sum_c:
      b->parse = board_parse::idle;
      if (in == 'C') {
        if (page_command(b)) do_checksum(b, out);
      } else {
        boot_byte(b, in, prev, out);
      }
      return;
    case board_parse::write_data:
      b->page_buf[b->parse_count++] = in;
      if (b->parse_count == WRITE_LEN) {
        b->parse = board_parse::idle;
        if (page_command(b)) do_write(b, out);
      }
      return;
  }
}

}  // namespace

void board_init(board* b, board_mode mode, const board_faults* faults, const char* serial) {
  // Every parser state, counter and flag starts at zero (board_parse::idle).
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->mode = mode;
  b->faults = faults ? *faults : board_faults{};
  std::memcpy(b->serial, serial ? serial : BOARD_DEFAULT_SERIAL, BOARD_SERIAL_LEN);
  std::memset(b->flash, 0xFF, sizeof b->flash);
}

void board_feed(board* b, uint8_t in, board_out* out) {
  if (b->vanished) return;
  b->bytes_in++;
  if (b->faults.vanish_after != 0 && b->bytes_in >= b->faults.vanish_after) {
    b->vanished = true;
    return;
  }
  if (b->faults.silent || b->dead) return;
  uint8_t prev = b->prev_byte;
  b->prev_byte = in;
  if (b->mode == board_mode::boot) {
    boot_byte(b, in, prev, out);
  } else {
    text_byte(b, in, prev, out);
  }
}

uint16_t boardsim_crc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; i++) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

uint32_t boardsim_page_checksum(const uint8_t page[BOARD_PAGE_SIZE]) {
  return static_cast<uint32_t>(boardsim_crc16(page, BOARD_PAGE_SIZE)) << 16;
}

const char* board_mode_name(board_mode m) {
  switch (m) {
    case board_mode::tarvelin: return "tarvelin";
    case board_mode::man: return "man";
    case board_mode::boot: return "boot";
    case board_mode::m168: return "m168";
  }
  return "?";
}

bool board_mode_from_name(const char* name, board_mode* out) {
  static const board_mode all[] = {board_mode::tarvelin, board_mode::man, board_mode::boot, board_mode::m168};
  for (board_mode m : all) {
    if (std::strcmp(name, board_mode_name(m)) == 0) {
      *out = m;
      return true;
    }
  }
  return false;
}
