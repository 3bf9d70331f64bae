/*
 * Simulates the board's end of the serial link one received byte at a time: boardInit sets up a
 * board_t, and each boardFeed call either runs the byte through the text-command reader or, in
 * boot mode, through the page-command state machine in bootByte, appending any answer to a
 * board_out_t. Board mode, parser state, the current page, the flash image and the fault counters
 * all live in board_t, so bytes must be fed in wire order. The faults in board_faults_t are
 * applied as answers are formed: garbage before replies, dropped or altered answers, short or
 * wrong checksums, and silence or vanishing.
 */
#include "board.h"

#include <cstring>

namespace {

constexpr uint8_t kReplyOk = '\r';
constexpr uint8_t kReplyRefused = 'N';
constexpr uint8_t kEraseKey[4] = {0xBA, 0xDF, 0xCC, 0xFC};
constexpr size_t kWriteLen = kBoardPageSize + 4;

void outPut(board_out_t *out, const void *data, size_t n) {
    // Bytes beyond kBoardOutCap are dropped without notice, so out->len must not already exceed
    // the cap.
    size_t room = kBoardOutCap - out->len;
    if (n > room) n = room;
    std::memcpy(out->data + out->len, data, n);
    out->len += n;
}

// A negative selector matches no page.
bool pageMatches(int32_t selector, uint32_t page) { return selector >= 0 && static_cast<uint32_t>(selector) == page; }

// Sends one reply. pageCmd tells whether it answers a page command, for
// garbage aimed at one page.
void reply(board_t *b, board_out_t *out, const void *data, size_t n, bool pageCmd) {
    const board_faults_t &f = b->faults;
    if (f.garbageCount > 0) {
        // Text replies pass pageCmd false, so only garbage aimed at every page precedes them;
        // page-aimed garbage needs a page already set by an address command.
        bool aimed = f.garbagePage == kBoardAllPages || (pageCmd && b->hasPage && pageMatches(f.garbagePage, b->page));
        if (aimed) {
            uint8_t junk[kBoardMaxGarbage];
            uint32_t count = f.garbageCount < kBoardMaxGarbage ? f.garbageCount : kBoardMaxGarbage;
            std::memset(junk, kBoardGarbageByte, count);
            outPut(out, junk, count);
        }
    }
    outPut(out, data, n);
}

void replyText(board_t *b, board_out_t *out, const char *text, size_t n) { reply(b, out, text, n, false); }

void textReset(board_t *b) {
    b->textLen = 0;
    b->textOverflow = false;
}

bool textIs(const board_t *b, const char *cmd) {
    size_t n = std::strlen(cmd);
    // An overflowed buffer matches nothing, so a long command is never taken for its first bytes.
    return !b->textOverflow && b->textLen == n && std::memcmp(b->text, cmd, n) == 0;
}

void textCommand(board_t *b, board_out_t *out) {
    board_mode_t m = b->mode;
    // A command that is unknown, or sent in a mode that does not answer it, gets no reply at all.
    if (textIs(b, "S")) {
        if (m == board_mode_t::tarvelin) replyText(b, out, kBoardIdTarvelin, sizeof kBoardIdTarvelin - 1);
        if (m == board_mode_t::boot) replyText(b, out, kBoardIdBoot, sizeof kBoardIdBoot - 1);
    } else if (textIs(b, "mxc")) {
        if (m == board_mode_t::man) replyText(b, out, kBoardIdMan, sizeof kBoardIdMan - 1);
        if (m == board_mode_t::m168) replyText(b, out, kBoardIdM168, sizeof kBoardIdM168 - 1);
    } else if (textIs(b, "mci")) {
        replyText(b, out, b->serial, kBoardSerialLen);
    } else if (textIs(b, "Eov")) {
        if (m == board_mode_t::tarvelin) b->mode = board_mode_t::man;
    } else if (textIs(b, "Mankq72kq")) {
        if (m == board_mode_t::man || m == board_mode_t::m168) b->mode = board_mode_t::boot;
    }
}

void enterBoot(board_t *b) {
    b->mode = board_mode_t::boot;
    b->parse = board_parse_t::idle;
    textReset(b);
}

void textByte(board_t *b, uint8_t in, uint8_t prev, board_out_t *out) {
    // Checked before '.' and buffering: 0x7F followed by '3' enters boot mode at once, whatever
    // text was pending.
    if (b->mode == board_mode_t::tarvelin && prev == 0x7F && in == '3') {
        enterBoot(b);
        return;
    }
    if (in == '.') {
        textCommand(b, out);
        textReset(b);
        return;
    }
    // Once full, further bytes are discarded and the flag stays set until the next '.' resets it.
    if (b->textLen < sizeof b->text) {
        b->text[b->textLen++] = in;
    } else {
        b->textOverflow = true;
    }
}

// Counts a completed page command. Returns false when the board has gone
// silent from this command on.
bool pageCommand(board_t *b) {
    b->pageCommands++;
    // silentFrom 0 turns this off; with silentFrom 3, the third page command and every later one
    // go unanswered, and boardFeed ignores all input from then on.
    if (b->faults.silentFrom != 0 && b->pageCommands >= b->faults.silentFrom) {
        b->dead = true;
        return false;
    }
    return true;
}

// hasPage is set only by an address command that was answered; an address is 16 bits, so a stored
// page can still be at or past kBoardPageCount.
bool pageValid(const board_t *b) { return b->hasPage && b->page < kBoardPageCount; }

uint8_t *pagePtr(board_t *b) { return b->flash + static_cast<size_t>(b->page) * kBoardPageSize; }

void replyByte(board_t *b, board_out_t *out, uint8_t v) { reply(b, out, &v, 1, true); }

void doAddress(board_t *b, board_out_t *out, uint32_t page) {
    const board_faults_t &f = b->faults;
    // A dropped address leaves the previous page selected and sends nothing; without
    // dropAddressAlways only the first matching address is dropped, since addressDrops is then
    // non-zero.
    if (pageMatches(f.dropAddressPage, page) && (f.dropAddressAlways || b->addressDrops == 0)) {
        b->addressDrops++;
        return;
    }
    b->hasPage = true;
    b->page = page;
    replyByte(b, out, f.addressReply);
}

void doErase(board_t *b, board_out_t *out) {
    if (b->faults.dropErase) return;
    if (!pageValid(b)) {
        replyByte(b, out, kReplyRefused);
        return;
    }
    std::memset(pagePtr(b), 0xFF, kBoardPageSize);
    b->flashChanged = true;
    replyByte(b, out, kReplyOk);
}

void doWrite(board_t *b, board_out_t *out) {
    const board_faults_t &f = b->faults;
    const uint8_t *data = b->pageBuf;
    const uint8_t *code = b->pageBuf + kBoardPageSize;
    // The four bytes after the page data form a big-endian code.
    uint32_t given = static_cast<uint32_t>(code[0]) << 24 | static_cast<uint32_t>(code[1]) << 16 |
                     static_cast<uint32_t>(code[2]) << 8 | code[3];
    uint8_t answer[2];
    size_t n = 1;
    if (!pageValid(b) || (f.checkPageCode && given != boardsimPageChecksum(data))) {
        answer[0] = kReplyRefused;
    } else if (pageMatches(f.writeReplyPage, b->page)) {
        // The configured reply replaces the acknowledgement; the page is still programmed unless
        // that reply equals the refusal byte.
        answer[0] = f.writeReply;
    } else {
        answer[0] = kReplyOk;
    }
    // A refusal leaves the page alone. Programming replaces the page's
    // contents outright; real flash could only clear bits without an erase,
    // the model does not go that far.
    if (answer[0] != kReplyRefused) {
        std::memcpy(pagePtr(b), data, kBoardPageSize);
        b->flashChanged = true;
    }
    // A non-negative writeExtra adds one byte after the verdict.
    if (f.writeExtra >= 0) answer[n++] = static_cast<uint8_t>(f.writeExtra);
    reply(b, out, answer, n, true);
}

void doChecksum(board_t *b, board_out_t *out) {
    const board_faults_t &f = b->faults;
    uint8_t answer[4] = {kReplyRefused, kReplyRefused, kReplyRefused, kReplyRefused};
    if (pageValid(b)) {
        uint32_t sum = boardsimPageChecksum(pagePtr(b));
        // Flips the lowest bit of the CRC half: 0x12340000 becomes 0x12350000.
        if (pageMatches(f.badChecksumPage, b->page)) sum ^= 0x00010000u;
        answer[0] = static_cast<uint8_t>(sum >> 24);
        answer[1] = static_cast<uint8_t>(sum >> 16);
        answer[2] = static_cast<uint8_t>(sum >> 8);
        answer[3] = static_cast<uint8_t>(sum);
    }
    size_t n = 4;
    bool cut = f.shortChecksumPage == kBoardAllPages || (b->hasPage && pageMatches(f.shortChecksumPage, b->page));
    // A length of 0 suppresses the reply; any length of 4 or more still cuts it to 3 bytes.
    if (cut) n = f.shortChecksumLen < 4 ? f.shortChecksumLen : 3;
    if (n > 0) reply(b, out, answer, n, true);
}

void bootByte(board_t *b, uint8_t in, uint8_t prev, board_out_t *out) {
    switch (b->parse) {
        case board_parse_t::idle:
            // 'A', 'D' and 'E' are taken as commands even in the middle of text; any other byte
            // goes to the text reader, so text commands still work in boot mode.
            if (in == 'A') {
                b->parse = board_parse_t::addr_hi;
            } else if (in == 'D') {
                b->parse = board_parse_t::d_first;
            } else if (in == 'E') {
                // End of the dialogue: the board starts its firmware again.
                b->mode = board_mode_t::tarvelin;
                b->ends++;
                textReset(b);
                return;
            } else {
                textByte(b, in, prev, out);
                return;
            }
            textReset(b);
            return;
        case board_parse_t::addr_hi:
            b->addrHi = in;
            b->parse = board_parse_t::addr_lo;
            return;
        case board_parse_t::addr_lo:
            b->parse = board_parse_t::idle;
            // 'A', 0x01, 0xF7 selects page 0x01F7 = 503.
            if (pageCommand(b)) doAddress(b, out, static_cast<uint32_t>(b->addrHi) << 8 | in);
            return;
        case board_parse_t::d_first:
            if (in == kEraseKey[0]) {
                b->parse = board_parse_t::erase_key;
                b->parseCount = 1;
            } else if (in == 'c') {
                b->parse = board_parse_t::write_c;
            } else if (in == 'C') {
                b->parse = board_parse_t::sum_c;
            } else {
                b->parse = board_parse_t::idle;
                // A byte that breaks a command prefix is fed again from idle, so it can start the
                // next command; the recursion is one level deep because the state is already idle.
                bootByte(b, in, prev, out);
            }
            return;
        case board_parse_t::erase_key:
            if (in != kEraseKey[b->parseCount]) {
                b->parse = board_parse_t::idle;
                bootByte(b, in, prev, out);
                return;
            }
            if (++b->parseCount == sizeof kEraseKey) {
                b->parse = board_parse_t::idle;
                if (pageCommand(b)) doErase(b, out);
            }
            return;
        case board_parse_t::write_c:
            if (in == 'c') {
                b->parse = board_parse_t::write_data;
                b->parseCount = 0;
            } else {
                b->parse = board_parse_t::idle;
                bootByte(b, in, prev, out);
            }
            return;
        case board_parse_t::sum_c:
            b->parse = board_parse_t::idle;
            if (in == 'C') {
                if (pageCommand(b)) doChecksum(b, out);
            } else {
                bootByte(b, in, prev, out);
            }
            return;
        case board_parse_t::write_data:
            // Write data has no escaping: all kWriteLen bytes are taken as data, including 'A',
            // 'D' and 'E'.
            b->pageBuf[b->parseCount++] = in;
            if (b->parseCount == kWriteLen) {
                b->parse = board_parse_t::idle;
                if (pageCommand(b)) doWrite(b, out);
            }
            return;
    }
}

}  // namespace

void boardInit(board_t *b, board_mode_t mode, const board_faults_t *faults, const char *serial) {
    // Every parser state, counter and flag starts at zero (board_parse_t::idle).
    std::memset(static_cast<void *>(b), 0, sizeof *b);
    b->mode = mode;
    // A null faults pointer gives the default faults, a null serial gives kBoardDefaultSerial.
    b->faults = faults ? *faults : board_faults_t{};
    std::memcpy(b->serial, serial ? serial : kBoardDefaultSerial, kBoardSerialLen);
    // Flash starts erased, every byte 0xFF.
    std::memset(b->flash, 0xFF, sizeof b->flash);
}

void boardFeed(board_t *b, uint8_t in, board_out_t *out) {
    if (b->vanished) return;
    b->bytesIn++;
    // bytesIn counts before the check, so with vanishAfter 10 the first nine bytes are processed
    // and the tenth and all later ones are ignored.
    if (b->faults.vanishAfter != 0 && b->bytesIn >= b->faults.vanishAfter) {
        b->vanished = true;
        return;
    }
    // Silent or dead boards still count bytes but do not update prevByte.
    if (b->faults.silent || b->dead) return;
    uint8_t prev = b->prevByte;
    b->prevByte = in;
    if (b->mode == board_mode_t::boot) {
        bootByte(b, in, prev, out);
    } else {
        textByte(b, in, prev, out);
    }
}

// CRC-16 with polynomial 0x1021 and initial value 0xFFFF, most significant bit first, no final
// XOR.
uint16_t boardsimCrc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

uint32_t boardsimPageChecksum(const uint8_t page[kBoardPageSize]) {
    // The CRC fills the upper 16 bits; the lower 16 are always zero.
    return static_cast<uint32_t>(boardsimCrc16(page, kBoardPageSize)) << 16;
}

const char *boardModeName(board_mode_t m) {
    switch (m) {
        case board_mode_t::tarvelin:
            return "tarvelin";
        case board_mode_t::man:
            return "man";
        case board_mode_t::boot:
            return "boot";
        case board_mode_t::m168:
            return "m168";
    }
    // Reached only for a value outside the four named modes.
    return "?";
}

bool boardModeFromName(const char *name, board_mode_t *out) {
    static const board_mode_t all[] = {board_mode_t::tarvelin, board_mode_t::man, board_mode_t::boot,
                                       board_mode_t::m168};
    for (board_mode_t m : all) {
        // Exact, case-sensitive match; on failure *out is left unchanged.
        if (std::strcmp(name, boardModeName(m)) == 0) {
            *out = m;
            return true;
        }
    }
    return false;
}
