// The simulated ORVA Plinthex v3: the board's side of the serial dialogue.
//
// This is the pure core. It holds the board state (mode, flash, parser) and
// turns every byte the host sends into the bytes the board answers. It does
// no I/O and never sleeps: reply delays and closing the line are left to the
// transport (see pty_link.h), which reads the fault settings from here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t BOARD_PAGE_SIZE = 256;
constexpr uint32_t BOARD_PAGE_COUNT = 512;
constexpr uint32_t BOARD_FLASH_SIZE = BOARD_PAGE_SIZE * BOARD_PAGE_COUNT;  // 131072
constexpr size_t BOARD_SERIAL_LEN = 12;
constexpr uint32_t BOARD_MAX_GARBAGE = 64;
constexpr size_t BOARD_OUT_CAP = 128;

// Page selectors used by the fault settings.
constexpr int32_t BOARD_NO_PAGE = -1;
constexpr int32_t BOARD_ALL_PAGES = -2;

// Byte sent as garbage before replies (see board_faults::garbage_count).
constexpr uint8_t BOARD_GARBAGE_BYTE = 0xA5;

enum class board_mode : uint8_t { tarvelin, man, boot, m168 };

// Misbehaviour on request. The defaults make a well-behaved board.
struct board_faults {
  // Never answers anything and ignores all input.
  bool silent = false;
  // 0: off. N: from the N-th page command on (counted from 1), the board
  // ignores all input and answers nothing. Page commands are the BOOT
  // address, erase, write and checksum commands.
  uint32_t silent_from = 0;
  // The address command for this page is swallowed (no reply, page not
  // selected): once, or every time when drop_address_always is set.
  int32_t drop_address_page = BOARD_NO_PAGE;
  bool drop_address_always = false;
  // The write of this page is answered with write_reply instead of '\r'.
  // With 'N' the page is left untouched (a refusal); with any other byte
  // the page is programmed but the answer is that byte.
  int32_t write_reply_page = BOARD_NO_PAGE;
  uint8_t write_reply = 'N';
  // The answer to every address command that is taken.
  uint8_t address_reply = '\r';
  // -1: off. Otherwise this byte follows every write reply ('\r' or 'N').
  int16_t write_extra = -1;
  // Checksum replies for this page (or BOARD_ALL_PAGES) are cut to
  // short_checksum_len bytes (0..3).
  int32_t short_checksum_page = BOARD_NO_PAGE;
  uint8_t short_checksum_len = 0;
  // The checksum reply for this page has its upper 16 bits xor 0x0001.
  int32_t bad_checksum_page = BOARD_NO_PAGE;
  // garbage_count bytes of BOARD_GARBAGE_BYTE are sent before each reply,
  // or, when garbage_page is a page number, only before replies to page
  // commands while that page is selected (its address command included).
  uint32_t garbage_count = 0;
  int32_t garbage_page = BOARD_ALL_PAGES;
  // A write whose 4 page-code bytes differ from the checksum of its data
  // is refused with 'N'.
  bool check_page_code = false;
  // Every erase command is swallowed: no answer, the page is left as it was.
  bool drop_erase = false;
  // Transport only: milliseconds to wait before sending each reply.
  uint32_t reply_delay_ms = 0;
  // 0: off. N: the board vanishes on receiving the N-th byte from the host
  // (that byte is not handled; board::vanished is set).
  uint64_t vanish_after = 0;
};

enum class board_parse : uint8_t {
  idle,        // waiting for a command byte
  addr_hi,     // 'A' seen
  addr_lo,     // 'A' hi seen
  d_first,     // 'D' seen
  erase_key,   // 'D' 0xBA ... checking the erase key
  write_c,     // "Dc" seen, want 'c'
  sum_c,       // "DC" seen, want 'C'
  write_data,  // "Dcc" seen, collecting 256 data + 4 code bytes
};

struct board {
  board_mode mode;
  board_faults faults;
  char serial[BOARD_SERIAL_LEN];
  uint8_t flash[BOARD_FLASH_SIZE];

  // Text commands: bytes since the last '.'.
  uint8_t text[16];
  uint8_t text_len;
  bool text_overflow;
  uint8_t prev_byte;

  // BOOT page-command parser.
  board_parse parse;
  uint16_t parse_count;
  uint8_t addr_hi;
  uint8_t page_buf[BOARD_PAGE_SIZE + 4];
  bool has_page;      // an address command has been accepted
  uint32_t page;      // selected page (may be >= BOARD_PAGE_COUNT)

  // Counters and events for the transport and for tests.
  uint64_t bytes_in;
  uint32_t page_commands;
  uint32_t address_drops;
  uint32_t ends;          // times "E" ended the dialogue
  bool dead;              // stopped answering (silent faults)
  bool vanished;          // the line should be closed now
  bool flash_changed;     // set on every page write/erase that took effect
};

struct board_out {
  uint8_t data[BOARD_OUT_CAP];
  size_t len;
};

constexpr char BOARD_DEFAULT_SERIAL[] = "PX3-00012345";
constexpr char BOARD_ID_TARVELIN[] = "ORVA Plinthex v3,";
constexpr char BOARD_ID_BOOT[] = "AVR3BOOT";
constexpr char BOARD_ID_MAN[] = "Yes, menu and comm worx";
constexpr char BOARD_ID_M168[] = "m168blsOK";

// Sets up a board with an erased flash (all 0xFF). serial must be exactly
// BOARD_SERIAL_LEN bytes or null for the default.
void board_init(board* b, board_mode mode, const board_faults* faults, const char* serial);

// Handles one byte from the host; appends the answer (if any) to out.
// out is not cleared: the caller resets out->len.
void board_feed(board* b, uint8_t in, board_out* out);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no
// reflection, no final xor ("123456789" gives 0x29B1).
uint16_t boardsim_crc16(const uint8_t* data, size_t len);

// The page checksum the board answers to "DCC" and that chex page codes
// carry: the CRC-16/CCITT-FALSE of the 256 page bytes in the upper 16 bits,
// zero in the lower 16 bits. Sent most significant byte first.
uint32_t boardsim_page_checksum(const uint8_t page[BOARD_PAGE_SIZE]);

const char* board_mode_name(board_mode m);
bool board_mode_from_name(const char* name, board_mode* out);
