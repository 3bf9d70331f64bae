// The simulated ORVA Plinthex v3: the board's side of the serial dialogue.
//
// This is the pure core. It holds the board state (mode, flash, parser) and
// turns every byte the host sends into the bytes the board answers. It does
// no I/O and never sleeps: reply delays and closing the line are left to the
// transport (see board_serve.h), which reads the fault settings from here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kBoardPageSize = 256;
constexpr uint32_t kBoardPageCount = 512;
constexpr uint32_t kBoardFlashSize = kBoardPageSize * kBoardPageCount;  // 131072
constexpr size_t kBoardSerialLen = 12;
constexpr uint32_t kBoardMaxGarbage = 64;
constexpr size_t kBoardOutCap = 128;

// Page selectors used by the fault settings.
constexpr int32_t kBoardNoPage = -1;
constexpr int32_t kBoardAllPages = -2;

// Byte sent as garbage before replies (see board_faults_t::garbageCount).
constexpr uint8_t kBoardGarbageByte = 0xA5;

enum class board_mode_t : uint8_t { tarvelin, man, boot, m168 };

// Misbehaviour on request. The defaults make a well-behaved board.
struct board_faults_t {
    // Never answers anything and ignores all input.
    bool silent = false;
    // 0: off. N: from the N-th page command on (counted from 1), the board
    // ignores all input and answers nothing. Page commands are the BOOT
    // address, erase, write and checksum commands.
    uint32_t silentFrom = 0;
    // The address command for this page is swallowed (no reply, page not
    // selected): once, or every time when dropAddressAlways is set.
    int32_t dropAddressPage = kBoardNoPage;
    bool dropAddressAlways = false;
    // The write of this page is answered with writeReply instead of '\r'.
    // With 'N' the page is left untouched (a refusal); with any other byte
    // the page is programmed but the answer is that byte.
    int32_t writeReplyPage = kBoardNoPage;
    uint8_t writeReply = 'N';
    // The answer to every address command that is taken.
    uint8_t addressReply = '\r';
    // -1: off. Otherwise this byte follows every write reply ('\r' or 'N').
    int16_t writeExtra = -1;
    // Checksum replies for this page (or kBoardAllPages) are cut to
    // shortChecksumLen bytes (0..3).
    int32_t shortChecksumPage = kBoardNoPage;
    uint8_t shortChecksumLen = 0;
    // The checksum reply for this page has its upper 16 bits xor 0x0001.
    int32_t badChecksumPage = kBoardNoPage;
    // garbageCount bytes of kBoardGarbageByte are sent before each reply,
    // or, when garbagePage is a page number, only before replies to page
    // commands while that page is selected (its address command included).
    uint32_t garbageCount = 0;
    int32_t garbagePage = kBoardAllPages;
    // A write whose 4 page-code bytes differ from the checksum of its data
    // is refused with 'N'.
    bool checkPageCode = false;
    // Every erase command is swallowed: no answer, the page is left as it was.
    bool dropErase = false;
    // Transport only: milliseconds to wait before sending each reply.
    uint32_t replyDelayMs = 0;
    // 0: off. N: the board vanishes on receiving the N-th byte from the host
    // (that byte is not handled; board_t::vanished is set).
    uint64_t vanishAfter = 0;
};

enum class board_parse_t : uint8_t {
    idle,        // waiting for a command byte
    addr_hi,     // 'A' seen
    addr_lo,     // 'A' hi seen
    d_first,     // 'D' seen
    erase_key,   // 'D' 0xBA ... checking the erase key
    write_c,     // "Dc" seen, want 'c'
    sum_c,       // "DC" seen, want 'C'
    write_data,  // "Dcc" seen, collecting 256 data + 4 code bytes
};

struct board_t {
    board_mode_t mode;
    board_faults_t faults;
    char serial[kBoardSerialLen];
    uint8_t flash[kBoardFlashSize];

    // Text commands: bytes since the last '.'.
    uint8_t text[16];
    uint8_t textLen;
    bool textOverflow;
    uint8_t prevByte;

    // BOOT page-command parser.
    board_parse_t parse;
    uint16_t parseCount;
    uint8_t addrHi;
    uint8_t pageBuf[kBoardPageSize + 4];
    bool hasPage;   // an address command has been accepted
    uint32_t page;  // selected page (may be >= kBoardPageCount)

    // Counters and events for the transport and for tests.
    uint64_t bytesIn;
    uint32_t pageCommands;
    uint32_t addressDrops;
    uint32_t ends;      // times "E" ended the dialogue
    bool dead;          // stopped answering (silent faults)
    bool vanished;      // the line should be closed now
    bool flashChanged;  // set on every page write/erase that took effect
};

struct board_out_t {
    uint8_t data[kBoardOutCap];
    size_t len;
};

constexpr char kBoardDefaultSerial[] = "PX3-00012345";
constexpr char kBoardIdTarvelin[] = "ORVA Plinthex v3,";
constexpr char kBoardIdBoot[] = "AVR3BOOT";
constexpr char kBoardIdMan[] = "Yes, menu and comm worx";
constexpr char kBoardIdM168[] = "m168blsOK";

// Sets up a board with an erased flash (all 0xFF). serial must be exactly
// kBoardSerialLen bytes or null for the default.
void boardInit(board_t *b, board_mode_t mode, const board_faults_t *faults, const char *serial);

// Handles one byte from the host; appends the answer (if any) to out.
// out is not cleared: the caller resets out->len.
void boardFeed(board_t *b, uint8_t in, board_out_t *out);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no
// reflection, no final xor ("123456789" gives 0x29B1).
uint16_t boardsimCrc16(const uint8_t *data, size_t len);

// The page checksum the board answers to "DCC" and that chex page codes
// carry: the CRC-16/CCITT-FALSE of the 256 page bytes in the upper 16 bits,
// zero in the lower 16 bits. Sent most significant byte first.
uint32_t boardsimPageChecksum(const uint8_t page[kBoardPageSize]);

const char *boardModeName(board_mode_t m);
bool boardModeFromName(const char *name, board_mode_t *out);
