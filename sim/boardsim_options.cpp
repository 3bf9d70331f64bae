#include "boardsim_options.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "line.h"

const char BOARDSIM_USAGE[] =
    "usage: boardsim --link PATH [options]\n"
    "  --link PATH              symlink to create for the board's serial line\n"
    "  --mode MODE              start mode: tarvelin (default), man, boot, m168\n"
    "  --serial TEXT            12-byte serial number (default PX3-00012345)\n"
    "  --flash-in FILE          initial flash contents (at most 131072 bytes)\n"
    "  --flash-out FILE         save the flash here (at start, after every\n"
    "                           page write/erase, and at exit)\n"
    "  --exit-on-end            exit 0 when the host ends the dialogue with E\n"
    "  --log FILE               wire log of every byte in both directions\n"
    "line:\n"
    "  --line                   bytes take 10 bit times each to cross the line, at\n"
    "                           the speed the host set on the port (default: the\n"
    "                           line is instant)\n"
    "  --busy MS                take MS milliseconds to erase or program a page\n"
    "  --board-speed N          the board's own speed in bits per second; a host\n"
    "                           speed more than about 5 % off garbles every byte\n"
    "                           in both directions (default: the host's speed)\n"
    "  --rx-latency MS          a USB adapter at the host's end holds the board's\n"
    "                           answers until its latency timer of MS milliseconds\n"
    "                           runs out, or until 62 bytes wait (default: none)\n"
    "faults:\n"
    "  --silent                 never answer\n"
    "  --silent-from N          go silent from the N-th page command on\n"
    "  --drop-address P         ignore the address command of page P once\n"
    "  --drop-address-always P  ignore the address command of page P always\n"
    "  --drop-erase             ignore every erase command (no reply, no erase)\n"
    "  --address-reply BYTE     answer BYTE to every address command (default \\r)\n"
    "  --refuse-write P         answer 'N' to the write of page P\n"
    "  --write-reply P=BYTE     answer BYTE to the write of page P\n"
    "  --write-extra BYTE       send BYTE after every write reply\n"
    "  --short-checksum LEN[@P] send only LEN (0-3) checksum bytes (page P or all)\n"
    "  --bad-checksum P         answer a wrong checksum for page P\n"
    "  --delay MS               wait MS milliseconds before every reply\n"
    "  --garbage N[@P]          send N garbage bytes (0xA5) before every reply\n"
    "                           (or before replies while page P is selected)\n"
    "  --check-page-code        refuse writes whose page code does not match\n"
    "  --vanish-after N         close the line on the N-th byte from the host\n";

namespace {

bool parse_u64(const char* s, uint64_t max, uint64_t* out) {
  if (!s || !*s || *s == '-' || *s == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parse_page(const char* s, int32_t* out) {
  uint64_t v;
  if (!parse_u64(s, 0xFFFF, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Splits "A<sep>B" in a copy; b is null when there is no separator.
bool split(const char* s, char sep, char* buf, size_t cap, const char** a, const char** b) {
  size_t n = std::strlen(s);
  if (n >= cap) return false;
  std::memcpy(buf, s, n + 1);
  char* at = std::strchr(buf, sep);
  *a = buf;
  *b = nullptr;
  if (at) {
    *at = '\0';
    *b = at + 1;
  }
  return true;
}

}  // namespace

boardsim_args boardsim_parse_args(int argc, char** argv, boardsim_options* o, char* err, size_t err_len) {
  err[0] = '\0';
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    char name[32];
    const char* value = nullptr;
    const char* eq = std::strchr(arg, '=');
    if (std::strncmp(arg, "--", 2) == 0 && eq) {
      size_t n = static_cast<size_t>(eq - arg);
      if (n >= sizeof name) {
        std::snprintf(err, err_len, "unknown option: %s", arg);
        return boardsim_args::error;
      }
      std::memcpy(name, arg, n);
      name[n] = '\0';
      value = eq + 1;
    } else {
      std::snprintf(name, sizeof name, "%s", arg);
    }
    auto is = [&](const char* opt) { return std::strcmp(name, opt) == 0; };
    // Options that take a value get it from "--opt=V" or the next argument.
    auto need = [&]() -> const char* {
      if (value) return value;
      if (i + 1 < argc) return argv[++i];
      std::snprintf(err, err_len, "%s needs a value", name);
      return nullptr;
    };
    auto bad = [&](const char* v) {
      std::snprintf(err, err_len, "bad value for %s: %s", name, v);
      return boardsim_args::error;
    };
    board_faults& f = o->faults;
    uint64_t num = 0;

    if (is("--help") || is("-h")) return boardsim_args::help;
    if (is("--exit-on-end") || is("--silent") || is("--check-page-code") || is("--drop-erase")) {
      if (value) return bad(value);
      if (is("--drop-erase")) f.drop_erase = true;
      if (is("--exit-on-end")) o->exit_on_end = true;
      if (is("--silent")) f.silent = true;
      if (is("--check-page-code")) f.check_page_code = true;
      continue;
    }
    if (is("--line") || is("--busy") || is("--board-speed") || is("--rx-latency")) {
      if (is("--line")) {
        if (value) return bad(value);
        o->line = true;
        continue;
      }
      const char* v = need();
      if (!v) return boardsim_args::error;
      if (is("--busy") || is("--rx-latency")) {
        if (!parse_u64(v, 60000, &num)) return bad(v);
        (is("--busy") ? o->busy_ms : o->rx_latency_ms) = static_cast<uint32_t>(num);
      } else {
        if (!parse_u64(v, LINE_MAX_SPEED, &num) || num < LINE_MIN_SPEED) return bad(v);
        o->board_speed = static_cast<uint32_t>(num);
      }
      continue;
    }
    bool known = is("--link") || is("--mode") || is("--serial") || is("--flash-in") || is("--flash-out") ||
                 is("--log") || is("--silent-from") || is("--drop-address") || is("--drop-address-always") ||
                 is("--refuse-write") || is("--write-reply") || is("--write-extra") || is("--short-checksum") ||
                 is("--bad-checksum") || is("--delay") || is("--garbage") || is("--vanish-after") ||
                 is("--address-reply");
    if (!known) {
      std::snprintf(err, err_len, "unknown option: %s", arg);
      return boardsim_args::error;
    }
    const char* v = need();
    if (!v) return boardsim_args::error;

    if (is("--link")) {
      if (!*v) return bad(v);
      o->link_path = v;
    } else if (is("--mode")) {
      if (!board_mode_from_name(v, &o->mode)) return bad(v);
    } else if (is("--serial")) {
      if (std::strlen(v) != BOARD_SERIAL_LEN) return bad(v);
      std::memcpy(o->serial, v, BOARD_SERIAL_LEN);
    } else if (is("--flash-in")) {
      o->flash_in = v;
    } else if (is("--flash-out")) {
      o->flash_out = v;
    } else if (is("--log")) {
      o->log_path = v;
    } else if (is("--silent-from")) {
      if (!parse_u64(v, UINT32_MAX, &num) || num == 0) return bad(v);
      f.silent_from = static_cast<uint32_t>(num);
    } else if (is("--drop-address") || is("--drop-address-always")) {
      if (!parse_page(v, &f.drop_address_page)) return bad(v);
      f.drop_address_always = is("--drop-address-always");
    } else if (is("--refuse-write")) {
      if (!parse_page(v, &f.write_reply_page)) return bad(v);
      f.write_reply = 'N';
    } else if (is("--write-reply")) {
      char buf[64];
      const char *page, *byte;
      if (!split(v, '=', buf, sizeof buf, &page, &byte) || !byte) return bad(v);
      if (!parse_page(page, &f.write_reply_page) || !parse_u64(byte, 0xFF, &num)) return bad(v);
      f.write_reply = static_cast<uint8_t>(num);
    } else if (is("--address-reply")) {
      if (!parse_u64(v, 0xFF, &num)) return bad(v);
      f.address_reply = static_cast<uint8_t>(num);
    } else if (is("--write-extra")) {
      if (!parse_u64(v, 0xFF, &num)) return bad(v);
      f.write_extra = static_cast<int16_t>(num);
    } else if (is("--short-checksum")) {
      char buf[64];
      const char *len, *page;
      if (!split(v, '@', buf, sizeof buf, &len, &page) || !parse_u64(len, 3, &num)) return bad(v);
      f.short_checksum_len = static_cast<uint8_t>(num);
      f.short_checksum_page = BOARD_ALL_PAGES;
      if (page && !parse_page(page, &f.short_checksum_page)) return bad(v);
    } else if (is("--bad-checksum")) {
      if (!parse_page(v, &f.bad_checksum_page)) return bad(v);
    } else if (is("--delay")) {
      if (!parse_u64(v, 60000, &num)) return bad(v);
      f.reply_delay_ms = static_cast<uint32_t>(num);
    } else if (is("--garbage")) {
      char buf[64];
      const char *count, *page;
      if (!split(v, '@', buf, sizeof buf, &count, &page) || !parse_u64(count, BOARD_MAX_GARBAGE, &num) ||
          num == 0) {
        return bad(v);
      }
      f.garbage_count = static_cast<uint32_t>(num);
      f.garbage_page = BOARD_ALL_PAGES;
      if (page && !parse_page(page, &f.garbage_page)) return bad(v);
    } else if (is("--vanish-after")) {
      if (!parse_u64(v, UINT64_MAX, &num) || num == 0) return bad(v);
      f.vanish_after = num;
    }
  }
  if (!o->link_path) {
    std::snprintf(err, err_len, "--link PATH is required");
    return boardsim_args::error;
  }
  return boardsim_args::ok;
}
