// Whole runs over the virtual-time line, and the invariants they keep.
#include "line_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_layout.h"
#include "chex.h"
#include "exit_guard.h"
#include "flasher_image.h"
#include "flasher_options.h"
#include "flasher_port.h"
#include "interface.h"
#include "interrupt_report.h"
#include "line.h"
#include "run_record.h"

namespace {

// Page that a write erases when the image lacks it (see prepareFlash); aim() also falls back to
// it, so faults can target a page outside the image.
constexpr int kPage503 = 503;
// Picked by index in lineScenarioDecode (b % 6), so reordering these entries changes what every
// stored fuzz input means.
const uint32_t kSpeeds[] = {9600, 19200, 38400, 57600, 115200, 2400};
// Picked by index b / 6 % 4 in lineScenarioDecode; the value becomes the port's adapterMs.
const uint32_t kAdapters[] = {0, 1, 2, 16};
// Picked by the low two bits of the second scenario byte.
const board_mode_t kModes[] = {board_mode_t::boot, board_mode_t::tarvelin, board_mode_t::man, board_mode_t::m168};
// Sixteen candidate pages, picked by next() % 16, so the table must keep exactly 16 entries.
const int kPagePool[] = {0, 1, 2, 17, 18, 255, 256, 288, 289, 300, 374, 412, 502, 503, 504, 511};

// ---- the image ------------------------------------------------------------

char chexText[16 * 1024];

// One data record of 16 bytes, with the page code when it opens a page.
char *record(char *at, uint32_t address, const uint8_t *data, const uint8_t *page, bool first) {
    // Only the low 16 address bits fit a record; higher pages rely on the extension line that
    // imageText writes before them.
    at += std::sprintf(at, "C:10%04X00", address & 0xFFFF);
    uint8_t sum = static_cast<uint8_t>(0x10 + (address >> 8 & 0xFF) + (address & 0xFF));
    for (int k = 0; k < 16; ++k) {
        at += std::sprintf(at, "%02X", data[k]);
        sum = static_cast<uint8_t>(sum + data[k]);
    }
    at += std::sprintf(at, "%02X", static_cast<uint8_t>(0x100 - sum));
    // Only the first record of a page carries the page code: a colon and eight hex digits of
    // boardsimPageChecksum over the whole page buffer, erased tail included.
    if (first) at += std::sprintf(at, ":%08X", boardsimPageChecksum(page));
    // Returns the end of the text written, so the next record appends directly after it.
    return at + std::sprintf(at, "\r\n");
}

// The chex text of the scenario's image: 32 bytes at the start of each page
// (the rest erased), from the data seed.
const char *imageText(const line_scenario_t &s) {
    // A given chex text takes precedence; pages and dataSeed are then ignored.
    if (s.chex != nullptr) return s.chex;
    char *at = chexText;
    // Ensures kChexExtensionLine is written once, before the first page whose address reaches
    // 0x10000, because record keeps only the low 16 bits.
    bool extended = false;
    // In address order, as a chex file has them.
    for (int index = 0; index < kPageCount; ++index) {
        // Scanning every index in order, rather than s.pages in list order, keeps the records in
        // address order and writes each page once, even if it is listed twice.
        if (std::find(s.pages, s.pages + s.pageCount, index) == s.pages + s.pageCount) continue;
        uint8_t page[kBoardPageSize];
        std::memset(page, 0xFF, sizeof page);
        // Only the first 32 bytes vary; the rest stay 0xFF. Example: dataSeed 1 and page 2 give 7
        // + 26 = 0x21 at k 0 and 0x3E at k 1, all taken modulo 256.
        for (int k = 0; k < 32; ++k) page[k] = static_cast<uint8_t>(s.dataSeed * 7 + index * 13 + k * 29);
        const uint32_t address = static_cast<uint32_t>(index) * kBoardPageSize;
        if (address >= 0x10000 && !extended) at += std::sprintf(at, "%s", kChexExtensionLine);
        extended = extended || address >= 0x10000;
        // Two 16-byte records cover the 32 data bytes. The page buffer goes in as both data and
        // checksum source, so the page code describes the full page.
        at = record(at, address, page, page, true);
        at = record(at, address + 16, page + 16, page, false);
    }
    *at = '\0';
    // The text lives in a static buffer, so each call overwrites the one before.
    return chexText;
}

// Reads allPageBuffer, which lineModelRun fills through loadChexFile before any caller here runs;
// a nonzero isValidCryptoCheckSum marks the page as one the image holds.
bool inImage(int page) { return allPageBuffer[page].isValidCryptoCheckSum != 0; }

// ---- running --------------------------------------------------------------

uint8_t startFlash[kBoardFlashSize];
// startFlash is the board's flash at the start; for verify it is also what the board must still
// hold. expectedFlash is what a successful write must leave.
uint8_t expectedFlash[kBoardFlashSize];

// Must run after the image is loaded, since it asks inImage. Every page not named below stays
// erased (0xFF).
void prepareFlash(const line_scenario_t &s) {
    std::memset(startFlash, 0xFF, sizeof startFlash);
    // n counts image pages in page order, and only advances on image pages (short-circuit).
    // Example: image pages 3, 17, 503 with holdsMask 0b101 preload pages 3 and 503 and leave 17
    // erased.
    int n = 0;
    for (int page = 0; page < kPageCount; ++page) {
        uint8_t *p = startFlash + page * kBoardPageSize;
        if (!inImage(page) && !(page == kPage503 && s.oldFirmware)) continue;
        if (s.verify) {
            if (inImage(page) && (s.holdsMask >> n++ & 1) != 0) std::memcpy(p, allPageBuffer[page].buf, kBoardPageSize);
        } else if (s.oldFirmware) {
            // Fills the page with a pattern from its number and offset, so a page the write should
            // have replaced but did not shows up in flashIsRight.
            for (uint32_t k = 0; k < kBoardPageSize; ++k) p[k] = static_cast<uint8_t>(page + k * 3);
        }
    }
    // What a write leaves: every firmware page of the image, page 503 erased
    // unless the image holds it; nothing else changed.
    std::memcpy(expectedFlash, startFlash, sizeof expectedFlash);
    // Only firmware pages, those below kFirmwarePages, are expected to be rewritten; image pages
    // above that range keep their starting contents.
    for (int page = 0; page < kFirmwarePages; ++page) {
        if (inImage(page)) std::memcpy(expectedFlash + page * kBoardPageSize, allPageBuffer[page].buf, kBoardPageSize);
    }
    if (!inImage(kPage503)) std::memset(expectedFlash + kPage503 * kBoardPageSize, 0xFF, kBoardPageSize);
}

// Stays -1 unless dispatchCommand returns; lineModelRun reads it only when runGuarded reports no
// exit of its own.
int runStatus = 0;

// Callback shape for runGuarded; its argument is unused.
void dispatch(void *) { runStatus = dispatchCommand("chexflash"); }

// ---- checking -------------------------------------------------------------

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Output is cut at 511 characters by vsnprintf.
std::string format(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Shows at most 8 bytes, then " ..." when there are more. Example: {0x0D} gives "0D", ten bytes
// give the first eight and " ...", zero bytes give "nothing".
std::string bytesText(const uint8_t *bytes, uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n && i < 8; ++i) text += format("%s%02X", i > 0 ? " " : "", bytes[i]);
    if (n > 8) text += " ...";
    return n == 0 ? "nothing" : text;
}

// Pads the number to the width the loader prints after "Page Idx:". Example: 7 gives "   7", 42
// gives "  42", 503 gives " 503".
std::string idxText(int idx) {
    char text[16];
    std::snprintf(text, sizeof text, idx < 10 ? "   %d" : idx < 100 ? "  %d" : " %d", idx);
    return text;
}

// Reads a finished run's output against the wire record and keeps the first broken invariant. It
// holds references, so the scenario, record and strings must outlive it.
struct checker_t {
    const line_scenario_t &s;
    const virtual_record_t &r;
    const std::string &out;
    const std::string &err;
    int status;
    std::string violation;
    bool failurePrinted = false;  // some page did not pass, or the pass was cut short

    // Later failures are dropped, so the report names the earliest one found in check's order.
    void fail(const std::string &what) {
        if (violation.empty()) violation = what;
    }

    // True when out holds text starting at pos.
    bool at(std::size_t pos, const char *text) const { return out.compare(pos, std::strlen(text), text) == 0; }

    // The board's writes of page P's data whose answer the host read while
    // page P's verdict was due (at output offset `due`).
    const virtual_command_t *writeOf(int page, long due, bool (*fits)(const virtual_command_t &, int), int arg) const {
        // The answer's first read must happen exactly at the output offset where this verdict
        // began, which ties the printed verdict to that very command and not to a retry. The first
        // match wins.
        for (int i = 0; i < r.commandCount; ++i) {
            const virtual_command_t &c = r.commands[i];
            if (c.kind == virtual_kind_t::write && c.dataOf == page && c.firstReadAt == due && fits(c, arg)) return &c;
        }
        return nullptr;
    }

    // What the board answered to the writes of page P's data, for the report.
    std::string answersTo(int page) const {
        // Builds text for violation messages only; it lists every write of the page's data,
        // including answers the host never read.
        std::string text;
        for (int i = 0; i < r.commandCount; ++i) {
            const virtual_command_t &c = r.commands[i];
            if (c.kind != virtual_kind_t::write || c.dataOf != page) continue;
            text += format("%s[%s] into page %d%s", text.empty() ? "" : ", ", bytesText(c.answer, c.answerLen).c_str(),
                           c.page, c.firstReadAt < 0 ? " (never read)" : "");
        }
        return text.empty() ? "no write of its data reached the board" : "the board answered " + text;
    }

    // A verdict that proves nothing either way.
    bool neutral(std::size_t *pos) {
        // These verdicts neither prove nor disprove a write, but they still mean the page did not
        // pass, so a status of 0 afterward is a violation.
        for (const char *v : {"(no answer)", "(out of turn)"}) {
            if (at(*pos, v)) {
                *pos += std::strlen(v);
                failurePrinted = true;
                return true;
            }
        }
        return false;
    }

    // The pass ended here: out of sync, or the port failed a read.
    bool cutShort(std::size_t pos) const {
        // Past the end also counts as cut short, so a run that stopped mid-pass is not blamed for
        // the missing text.
        return pos >= out.size() || at(pos, "OUT OF SYNC") || at(pos, "Bad read result");
    }

    // Where the pass's pages begin, or npos when the pass did not start.
    std::size_t passStart(const std::string &head) {
        // A missing heading is not a violation by itself, only a failed pass; check then flags it
        // if the status was 0.
        const std::size_t pos = out.find(head);
        if (pos == std::string::npos) {
            failurePrinted = true;
            return pos;
        }
        return pos + head.size();
    }

    // Steps over the page's number; false when the pass ended there.
    bool pageNumber(std::size_t *pos, int page) {
        // A mismatch where the run ended is an accepted early end; any other text in place of the
        // number is a violation.
        const std::string idx = idxText(page);
        if (cutShort(*pos) || !at(*pos, idx.c_str())) {
            failurePrinted = true;
            if (!cutShort(*pos)) fail(format("page %d: unexpected output where its number was due", page));
            return false;
        }
        *pos += idx.size();
        return true;
    }

    // Walks firmware pages in order. The printed output must list each image page's number and
    // then a verdict, and each verdict is checked against what the board really answered.
    void writePass() {
        std::size_t pos = passStart("Write Flash:\r\nPage Idx:\r\n");
        if (pos == std::string::npos) return;
        for (int page = 0; page < kFirmwarePages; ++page) {
            if (!inImage(page)) continue;
            if (!pageNumber(&pos, page)) return;
            // due is the output offset right after the page number, which writeOf matches against
            // firstReadAt.
            const long due = static_cast<long>(pos);
            if (neutral(&pos)) continue;
            if (cutShort(pos)) {
                failurePrinted = true;
                return;
            }
            // "(OK)" needs a programmed write into this same page whose answer began with a
            // carriage return.
            if (at(pos, "(OK)")) {
                pos += 4;
                const auto ok = [](const virtual_command_t &c, int p) {
                    return c.programmed && c.page == p && c.answerLen > 0 && c.answer[0] == '\r';
                };
                if (writeOf(page, due, ok, page) == nullptr) {
                    fail(format("page %d printed (OK), but %s", page, answersTo(page).c_str()));
                }
            } else if (at(pos, "(Huston ...!)")) {
                pos += 13;
                failurePrinted = true;
                const auto refused = [](const virtual_command_t &c, int) {
                    return c.answerLen == 1 && c.answer[0] == 'N';
                };
                if (writeOf(page, due, refused, 0) == nullptr) {
                    fail(format("page %d printed (Huston ...!), but %s", page, answersTo(page).c_str()));
                }
            } else if (at(pos, "something bad:") && pos + 14 < out.size()) {
                const uint8_t x = static_cast<uint8_t>(out[pos + 14]);
                pos += 15;
                failurePrinted = true;
                const auto first = [](const virtual_command_t &c, int b) {
                    return c.answerLen > 0 && c.answer[0] == b;
                };
                if (writeOf(page, due, first, x) == nullptr) {
                    fail(format("page %d printed something bad:%02X, but %s", page, x, answersTo(page).c_str()));
                }
            } else {
                fail(format("page %d: no verdict after its number", page));
                failurePrinted = true;
                return;
            }
        }
    }

    // Unlike the write pass, this covers every image page up to kPageCount, since verify reads
    // pages outside the firmware range too.
    void verifyPass() {
        std::size_t pos = passStart("Verify Flash:\r\nPage Idx:\r\n");
        if (pos == std::string::npos) return;
        for (int page = 0; page < kPageCount; ++page) {
            if (!inImage(page)) continue;
            if (!pageNumber(&pos, page)) return;
            const long due = static_cast<long>(pos);
            if (neutral(&pos)) continue;
            // The error text is 15 characters. Whatever detail follows is skipped up to the next
            // line break, and if no break follows, the pass is treated as ended.
            if (at(pos, "chksum error \r\n")) {
                failurePrinted = true;
                const std::size_t end = out.find("\r\n", pos + 15);
                if (end == std::string::npos) return;
                pos = end + 2;
                continue;
            }
            if (cutShort(pos)) {
                failurePrinted = true;
                return;
            }
            // Passed: the board's own checksum of this page, read whole while
            // this page's verdict was due.
            const uint16_t code = static_cast<uint16_t>(allPageBuffer[page].cryptoCheckSum >> 16);
            bool found = false;
            std::string seen;
            // Stops at the first matching answer; seen lists each checksum answer examined for
            // this page, for the report.
            for (int i = 0; i < r.commandCount && !found; ++i) {
                const virtual_command_t &c = r.commands[i];
                if (c.kind != virtual_kind_t::checksum || c.page != page) continue;
                found = c.answerLen == 4 && (c.answer[0] << 8 | c.answer[1]) == code && c.firstReadAt == due &&
                        c.lastReadAt == due;
                seen += format(" [%s]%s", bytesText(c.answer, c.answerLen).c_str(),
                               c.firstReadAt == due ? "" : " (not read in its turn)");
            }
            if (!found) {
                fail(format("page %d passed the verify, but the board's checksum answers for it were:%s", page,
                            seen.empty() ? " none" : seen.c_str()));
            }
        }
    }

    // Verify must leave the flash exactly as it started; write must match expectedFlash. Only the
    // first differing page is reported.
    void flashIsRight() {
        const uint8_t *flash = r.board->flash;
        const uint8_t *want = s.verify ? startFlash : expectedFlash;
        for (int page = 0; page < kPageCount; ++page) {
            const std::size_t at = static_cast<std::size_t>(page) * kBoardPageSize;
            if (std::memcmp(flash + at, want + at, kBoardPageSize) == 0) continue;
            // Picks the wording from what the page should hold: image data, erasure of page 503,
            // or unchanged contents.
            const char *should = std::memcmp(want + at, startFlash + at, kBoardPageSize) != 0 ? "should hold the image"
                                 : page == kPage503                                           ? "should be erased"
                                                                                              : "should not change";
            fail(format("status 0, but page %d %s", page, should));
            return;
        }
    }

    // Builds the hex line from the simulated board's own serial bytes, in the same form as
    // kBoardSerialNumber's first line.
    void serialNumberShown() {
        std::string want = "Serial number:";
        for (std::size_t i = 0; i < kBoardSerialLen; ++i)
            want += format(" %02X", static_cast<uint8_t>(r.board->serial[i]));
        want += "\r\n";
        // A serial number the run could not trust is said to be so, and kept
        // out of the record.
        if (out.find(want) == std::string::npos && err.find("serial number came") == std::string::npos) {
            fail("status 0, but the board's own serial number was not printed, nor said to be unknown");
        }
    }

    // Up to about 2.5 s for each command that may go out again, 1.1 s for
    // each other one, the line's time and the board's, and the detection.
    int64_t boundNs() const {
        // The base is 8 s, plus 3.6 s per page checked, plus 5 s for a write. Example: a write of
        // two firmware pages with no faults allows 20.2 s plus the line time.
        const int64_t ms = kLineNsPerS / 1000;
        const int pages = s.verify ? presentPages(kPageCount) : presentPages(kFirmwarePages);
        int64_t bound = 8000 * ms + pages * 3600 * ms + (s.verify ? 0 : 5000 * ms);
        // Time on the wire for every byte the host sent, at the scenario's speed.
        bound += static_cast<int64_t>(r.hostBytes) * kLineBitsPerByte * kLineNsPerS / s.speed;
        int64_t perCommand =
            s.port.busyMs + s.port.faults.replyDelayMs + s.port.splitGapMs + s.port.addressWriteStallMs;
        for (int i = 0; i < s.port.delayCount; ++i) perCommand += s.port.delays[i].ms;
        // Every injected per-command delay is allowed for twice the page count plus 12 commands.
        bound += (pages * 2 + 12) * perCommand * ms;
        // Each stall is counted twice its length.
        for (int i = 0; i < s.port.stallCount; ++i) bound += 2 * static_cast<int64_t>(s.port.stalls[i].ms) * ms;
        return bound;
    }

    // The checks that follow status, record overflow, misplaced writes, the pass output and the
    // time bound apply to every run; the rest apply only when the status is 0.
    void check() {
        if (status != kExitOk && status != kExitFailure) fail(format("status %d", status));
        if (r.commandsLost) fail("more commands than the record holds");
        for (int i = 0; i < r.commandCount; ++i) {
            const virtual_command_t &c = r.commands[i];
            // A programmed write must carry the data of the page it lands in; a negative dataOf
            // means the data belongs to no page of the image.
            if (c.kind == virtual_kind_t::write && c.programmed && c.dataOf != c.page) {
                fail(c.dataOf < 0 ? format("data of no image page programmed into page %d", c.page)
                                  : format("page %d's data programmed into page %d", c.dataOf, c.page));
            }
        }
        if (s.verify) {
            verifyPass();
        } else {
            writePass();
        }
        if (r.endNs - r.startNs > boundNs()) {
            fail(format("the run took %.3f s, over its bound of %.3f s",
                        static_cast<double>(r.endNs - r.startNs) / kLineNsPerS,
                        static_cast<double>(boundNs()) / kLineNsPerS));
        }
        if (status != kExitOk) return;
        if (failurePrinted) fail("status 0, but a page did not pass");
        flashIsRight();
        int64_t done = 0;
        // The latest doneNs over all commands; a success reported before that means the host
        // stopped while the board was still working.
        for (int i = 0; i < r.commandCount; ++i) done = std::max(done, r.commands[i].doneNs);
        if (done > r.endNs) {
            fail(format("status 0 at %.3f s, but the board finished its last command at %.3f s",
                        static_cast<double>(r.endNs - r.startNs) / kLineNsPerS,
                        static_cast<double>(done - r.startNs) / kLineNsPerS));
        }
        serialNumberShown();
    }
};

// Names for lineModelWire; any value outside the switch prints "?".
const char *kindName(virtual_kind_t k) {
    switch (k) {
        case virtual_kind_t::text:
            return "text";
        case virtual_kind_t::address:
            return "address";
        case virtual_kind_t::erase:
            return "erase";
        case virtual_kind_t::write:
            return "write";
        case virtual_kind_t::checksum:
            return "checksum";
    }
    return "?";
}

}  // namespace

// Takes bytes one at a time, and reads past the end yield 0, so any input length decodes and short
// inputs fall back to defaults. The scenario is reset first.
void lineScenarioDecode(const uint8_t *data, std::size_t size, line_scenario_t *s) {
    std::size_t i = 0;
    const auto next = [&]() -> uint32_t { return i < size ? data[i++] : 0; };
    *s = line_scenario_t{};
    virtual_setup_t &p = s->port;
    uint32_t b = next();
    // One byte chooses both speed and adapter. Example: b = 14 gives kSpeeds[2], 38400, and
    // kAdapters[2], 2 ms.
    s->speed = kSpeeds[b % 6];
    p.adapterMs = kAdapters[b / 6 % 4];
    b = next();
    // Bits 0 and 1 pick the mode, bit 2 selects verify, and bit 3 selects old firmware.
    p.mode = kModes[b & 3];
    s->verify = (b & 4) != 0;
    s->oldFirmware = (b & 8) != 0;
    b = next();
    // Values below 96 mean no busy time; above that it scales linearly up to 300 ms. Example: 175
    // gives 79 × 300 / 159 = 149 ms, and 255 gives 300 ms.
    p.busyMs = b < 96 ? 0 : (b - 96) * 300 / 159;
    b = next();
    // Reply delay is 0 below 192 and then 0 to 63 ms.
    p.faults.replyDelayMs = b < 192 ? 0 : b - 192;
    b = next();
    // The low seven bits choose 1 to 5 pool pages, and bit 7 adds page 503. Duplicates are
    // dropped, so pageCount stays at most 6, within kLineModelMaxPages.
    const int count = 1 + static_cast<int>((b & 0x7F) % 5);
    for (int k = 0; k < count + ((b & 0x80) != 0 ? 1 : 0); ++k) {
        const int page = k < count ? kPagePool[next() % 16] : kPage503;
        if (std::find(s->pages, s->pages + s->pageCount, page) == s->pages + s->pageCount)
            s->pages[s->pageCount++] = page;
    }
    s->dataSeed = static_cast<uint8_t>(next());
    s->holdsMask = next();
    // A page the faults aim at: one of the image's, or page 503.
    const auto aim = [s](uint32_t v) {
        return static_cast<int32_t>(
            v % (s->pageCount + 1) < static_cast<uint32_t>(s->pageCount) ? s->pages[v % (s->pageCount + 1)] : kPage503);
    };
    board_faults_t &f = p.faults;
    // Up to three faults, each taking three bytes. A later fault that sets the same fields
    // replaces an earlier one; cases 3 and 4 share writeReplyPage, for example.
    for (uint32_t n = next() % 4; n > 0; --n) {
        const uint32_t kind = next() % 11, a = next(), c = next();
        switch (kind) {
            case 0:
                f.garbageCount = 1 + a % 4;
                f.garbagePage = (c & 0x80) != 0 ? kBoardAllPages : aim(c);
                break;
            case 1:
            case 2:
                f.dropAddressPage = aim(a);
                f.dropAddressAlways = kind == 2;
                break;
            case 3:
                f.writeReplyPage = aim(a);
                f.writeReply = 'N';
                break;
            case 4:
                f.writeReplyPage = aim(a);
                f.writeReply = static_cast<uint8_t>(c);
                break;
            case 5:
                f.writeExtra = static_cast<int16_t>(c);
                break;
            case 6:
                f.silentFrom = 1 + a % 40;
                break;
            case 7:
                f.shortChecksumLen = static_cast<uint8_t>(a % 4);
                f.shortChecksumPage = (c & 0x80) != 0 ? kBoardAllPages : aim(c);
                break;
            case 8:
                f.badChecksumPage = aim(a);
                break;
            case 9:
                f.dropErase = true;
                break;
            default:
                // a and c form a 16-bit number, giving 1 to 3000.
                f.vanishAfter = 1 + (a << 8 | c) % 3000;
                break;
        }
    }
    // Up to three delayed answers; a reply number of 0xF0 or more also names a probe command for
    // lineScenarioText.
    for (uint32_t n = next() % 4; n > 0; --n) {
        static const char *const kProbes[] = {"S", "mxc", "mci"};
        const uint32_t reply = next(), ms = next();
        p.delays[p.delayCount++] = virtual_delay_t{reply, ms, reply >= 0xF0 ? kProbes[reply % 3] : nullptr};
    }
    b = next();
    // Bit 7 turns splitting on; bit 6 splits every answer, and otherwise the low six bits name the
    // answer to split.
    if ((b & 0x80) != 0) {
        p.splitReply = (b & 0x40) != 0 ? kVirtualEveryReply : (b & 0x3F);
        p.splitAfter = 1 + next() % 4;
        // Bytes of one answer come at most the read time-out apart to the
        // host, the adapter's hold included: further apart, they are two
        // answers to it, and no host can tell whose the second is.
        const uint32_t widest = kReadTotalTimeoutConstant - std::min(p.adapterMs, kReadTotalTimeoutConstant - 1);
        p.splitGapMs = next() % widest;
    }
    for (uint32_t n = next() % 4; n > 0; --n) {
        const uint32_t hi = next(), lo = next(), ms = next();
        // Two bytes form the wake-up number; the stall lasts 3 to 62 ms.
        p.stalls[p.stallCount++] = virtual_stall_t{hi << 8 | lo, 3 + ms % 60};
    }
    // Only when the top three bits are all set, one byte value in eight, are address writes held
    // up, for 1 to 40 ms.
    if ((next() & 0xE0) == 0xE0) p.addressWriteStallMs = 1 + next() % 40;
}

// Loads the image, prepares the flash, starts the virtual port, sets the globals the option parser
// would, then runs the command guarded with stdout and stderr captured, and finally checks the
// outcome.
line_outcome_t lineModelRun(const line_scenario_t &s, const char *logPath) {
    line_outcome_t outcome;
    char *argv[4] = {const_cast<char *>("chexflash"), const_cast<char *>("--log"), const_cast<char *>(logPath),
                     nullptr};
    int argc = 3;
    // argc 3 passes the --log pair only when a path is given; otherwise argv is not used.
    if (logPath != nullptr) recordStart(&argc, argv);

    char *buf = nullptr;
    std::size_t len = 0;
    // Output is captured by swapping the stdout and stderr streams for memory streams. The flushes
    // beforehand keep earlier pending output out of the capture.
    std::FILE *captured = open_memstream(&buf, &len);
    if (captured == nullptr) std::abort();
    char *errBuf = nullptr;
    std::size_t errLen = 0;
    std::FILE *errCaptured = open_memstream(&errBuf, &errLen);
    if (errCaptured == nullptr) std::abort();
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE *saved = stdout;
    std::FILE *savedErr = stderr;
    stdout = captured;
    stderr = errCaptured;

    // The parser's address extension lasts until the next image, as in a
    // process that loads one.
    ext_address = 0;
    // The image reaches loadChexFile through a read-only memory stream over the generated text.
    const char *text = imageText(s);
    std::FILE *image = fmemopen(const_cast<char *>(text), std::strlen(text), "r");
    if (image == nullptr) std::abort();
    loadChexFile(image);
    const int firmwarePages = presentPages(kFirmwarePages);
    recordImage(image, imageWhole(imageFaults), firmwarePages, presentPages(kPageCount) - firmwarePages);
    std::fclose(image);
    // Must follow loadChexFile, since prepareFlash relies on inImage.
    prepareFlash(s);

    virtual_setup_t setup = s.port;
    setup.flash = startFlash;
    virtual_port_start(setup);
    static char portName[] = "virtual";
    rs232.port = portName;
    rs232.baudrate = static_cast<int>(s.speed);
    command = s.verify ? "verify" : "write";
    fileName = nullptr;
    recordOptions(command, rs232.port, rs232.baudrate);
    interruptCommand(command);
    OpenSerialPort(portName);
    SetBaudRate(s.speed);
    recordPort(1);

    runStatus = -1;
    const int exited = runGuarded(dispatch, nullptr);
    // A nonnegative value from runGuarded is taken as the status as is; otherwise dispatch's own
    // status goes through recordExit.
    outcome.status = exited >= 0 ? exited : recordExit(runStatus);
    // The memory streams' buffer and length are only up to date after a flush, and stdout and
    // stderr are restored before anything else prints.
    std::fflush(captured);
    std::fflush(errCaptured);
    stdout = saved;
    stderr = savedErr;
    // Finished before the record is read and checked.
    virtual_port_finish();
    outcome.out.assign(buf, len);
    outcome.err.assign(errBuf, errLen);
    std::fclose(captured);
    std::free(buf);
    std::fclose(errCaptured);
    std::free(errBuf);

    const virtual_record_t &r = virtual_port_record();
    outcome.seconds = static_cast<double>(r.endNs - r.startNs) / kLineNsPerS;
    // The checker holds references into outcome, which stays in place until the function returns.
    checker_t checker{s, r, outcome.out, outcome.err, outcome.status, {}};
    checker.check();
    outcome.violation = checker.violation;
    return outcome;
}

// Renders the scenario as boardsim-style options, with bracketed plain-word parts for delays,
// splits and stalls, then the pass and the image.
std::string lineScenarioText(const line_scenario_t &s) {
    const board_faults_t &f = s.port.faults;
    std::string t = format("--mode %s --line at %u", boardModeName(s.port.mode), s.speed);
    if (s.port.adapterMs > 0) t += format(" --rx-latency %u", s.port.adapterMs);
    if (s.port.busyMs > 0) t += format(" --busy %u", s.port.busyMs);
    if (f.replyDelayMs > 0) t += format(" --delay %u", f.replyDelayMs);
    // An empty suffix means all pages; otherwise the suffix is "@" followed by the page number.
    const auto page = [](int32_t p) { return p == kBoardAllPages ? std::string() : format("@%d", p); };
    if (f.garbageCount > 0) t += format(" --garbage %u%s", f.garbageCount, page(f.garbagePage).c_str());
    if (f.dropAddressPage != kBoardNoPage) {
        t += format(" --drop-address%s %d", f.dropAddressAlways ? "-always" : "", f.dropAddressPage);
    }
    if (f.writeReplyPage != kBoardNoPage) {
        t += f.writeReply == 'N' ? format(" --refuse-write %d", f.writeReplyPage)
                                 : format(" --write-reply %d=0x%02X", f.writeReplyPage, f.writeReply);
    }
    // A negative writeExtra means none.
    if (f.writeExtra >= 0) t += format(" --write-extra 0x%02X", f.writeExtra);
    if (f.silentFrom > 0) t += format(" --silent-from %u", f.silentFrom);
    if (f.shortChecksumPage != kBoardNoPage) {
        t += format(" --short-checksum %u%s", f.shortChecksumLen, page(f.shortChecksumPage).c_str());
    }
    if (f.badChecksumPage != kBoardNoPage) t += format(" --bad-checksum %d", f.badChecksumPage);
    if (f.dropErase) t += " --drop-erase";
    if (f.vanishAfter > 0) t += format(" --vanish-after %llu", static_cast<unsigned long long>(f.vanishAfter));
    for (int i = 0; i < s.port.delayCount; ++i) {
        const virtual_delay_t &d = s.port.delays[i];
        t += d.text != nullptr ? format(" [the answer to %s. %u ms late]", d.text, d.ms)
                               : format(" [answer %u %u ms late]", d.reply, d.ms);
    }
    if (s.port.splitReply != kVirtualNoReply) {
        const std::string which = s.port.splitReply == kVirtualEveryReply ? std::string("every answer")
                                                                          : format("answer %u", s.port.splitReply);
        t += format(" [%s split after %u byte(s), %u ms gap]", which.c_str(), s.port.splitAfter, s.port.splitGapMs);
    }
    for (int i = 0; i < s.port.stallCount; ++i) {
        t += format(" [wake-up %u %u ms late]", s.port.stalls[i].wake, s.port.stalls[i].ms);
    }
    if (s.port.addressWriteStallMs > 0) t += format(" [address writes held up %u ms]", s.port.addressWriteStallMs);
    t += s.verify ? " verify" : " write";
    // Pages and seed are listed only when the image was built from them rather than from given
    // chex text.
    if (s.chex == nullptr) {
        t += " pages";
        for (int i = 0; i < s.pageCount; ++i) t += format(" %d", s.pages[i]);
        t += format(" (data %u)", s.dataSeed);
    }
    if (s.verify) t += format(", board holds %02X", s.holdsMask);
    if (!s.verify && s.oldFirmware) t += ", board holds old firmware";
    return t;
}

// One line per recorded command, with times in milliseconds from the start of the run, flagging
// answers the host never read.
std::string lineModelWire() {
    const virtual_record_t &r = virtual_port_record();
    std::string t;
    const auto ms = [&r](int64_t ns) { return static_cast<double>(ns - r.startNs) / 1e6; };
    for (int i = 0; i < r.commandCount; ++i) {
        const virtual_command_t &c = r.commands[i];
        if (c.kind == virtual_kind_t::text) {
            t += format("%9.3f ms  %s.", ms(c.takenNs), c.text);
        } else if (c.kind == virtual_kind_t::write) {
            t += format("%9.3f ms  write (data of %d) into %d", ms(c.takenNs), c.dataOf, c.page);
        } else {
            t += format("%9.3f ms  %s %d", ms(c.takenNs), kindName(c.kind), c.page);
        }
        t += format("  done %.3f ms, answer %s", ms(c.doneNs), bytesText(c.answer, c.answerLen).c_str());
        if (c.handedNs >= 0) t += format(" handed over %.3f ms", ms(c.handedNs));
        if (c.answerLen > 0 && c.firstReadAt < 0) t += ", never read";
        t += "\n";
    }
    t += format("run ended %.3f ms\n", ms(r.endNs));
    return t;
}
