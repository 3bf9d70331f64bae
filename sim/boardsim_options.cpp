/*
 * Turns boardsim's command line into boardsim_options_t and its fault settings, and holds the
 * usage text. Each argument is split into a name and, for "--opt=V", an inline value. Flags refuse
 * a value; the other options take it inline or from the next argument. Numbers pass through
 * parseU64 with a bound for each option, and page numbers and the "A=B" and "A@B" forms build on
 * it. The first bad argument stops parsing with a message in err, options never given leave their
 * field as it was, and --link is required.
 */
#include "boardsim_options.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "line.h"

// Printed to stdout for --help, and to stderr after the message for a usage error.
const char kBoardsimUsage[] =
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

// Base 0 takes decimal, 0x hex or leading-0 octal: "0x20" gives 32, "010" gives 8, and "08" fails
// because parsing stops at '8'. A sign is refused before the call, since strtoull would accept
// "-1" and wrap it.
bool parseU64(const char *s, uint64_t max, uint64_t *out) {
    if (!s || !*s || *s == '-' || *s == '+') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Pages are 0..0xFFFF, so they fit int32_t and never equal kBoardNoPage or kBoardAllPages; values
// past kBoardPageCount are allowed.
bool parsePage(const char *s, int32_t *out) {
    uint64_t v;
    if (!parseU64(s, 0xFFFF, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Splits "A<sep>B" in a copy; b is null when there is no separator.
bool split(const char *s, char sep, char *buf, size_t cap, const char **a, const char **b) {
    size_t n = std::strlen(s);
    // The text and its terminator must fit: a 64-byte buf takes at most 63 characters.
    if (n >= cap) return false;
    std::memcpy(buf, s, n + 1);
    // Only the first separator splits: "3=4=5" gives "3" and "4=5", which the number parser then
    // refuses.
    char *at = std::strchr(buf, sep);
    *a = buf;
    *b = nullptr;
    if (at) {
        *at = '\0';
        *b = at + 1;
    }
    return true;
}

}  // namespace

boardsim_args_t boardsimParseArgs(int argc, char **argv, boardsim_options_t *o, char *err, size_t errLen) {
    err[0] = '\0';
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        char name[32];
        const char *value = nullptr;
        const char *eq = std::strchr(arg, '=');
        // For "--write-reply=7=65" the name ends at the first '=', leaving "7=65" as the value. A
        // name of 32 or more characters is refused as unknown.
        if (std::strncmp(arg, "--", 2) == 0 && eq) {
            size_t n = static_cast<size_t>(eq - arg);
            if (n >= sizeof name) {
                std::snprintf(err, errLen, "unknown option: %s", arg);
                return boardsim_args_t::error;
            }
            std::memcpy(name, arg, n);
            name[n] = '\0';
            value = eq + 1;
        } else {
            // Names too long for the buffer are cut to 31 characters, and no option is that long,
            // so they still end up unknown.
            std::snprintf(name, sizeof name, "%s", arg);
        }
        auto is = [&](const char *opt) { return std::strcmp(name, opt) == 0; };
        // Options that take a value get it from "--opt=V" or the next argument.
        auto need = [&]() -> const char * {
            if (value) return value;
            if (i + 1 < argc) return argv[++i];
            std::snprintf(err, errLen, "%s needs a value", name);
            return nullptr;
        };
        auto bad = [&](const char *v) {
            std::snprintf(err, errLen, "bad value for %s: %s", name, v);
            return boardsim_args_t::error;
        };
        board_faults_t &f = o->faults;
        uint64_t num = 0;

        // Returns at once, before the --link check; options already read stay set in o.
        if (is("--help") || is("-h")) return boardsim_args_t::help;
        if (is("--exit-on-end") || is("--silent") || is("--check-page-code") || is("--drop-erase")) {
            // "--silent=1" is an error rather than being ignored.
            if (value) return bad(value);
            if (is("--drop-erase")) f.dropErase = true;
            if (is("--exit-on-end")) o->exitOnEnd = true;
            if (is("--silent")) f.silent = true;
            if (is("--check-page-code")) f.checkPageCode = true;
            continue;
        }
        if (is("--line") || is("--busy") || is("--board-speed") || is("--rx-latency")) {
            if (is("--line")) {
                if (value) return bad(value);
                o->line = true;
                continue;
            }
            const char *v = need();
            if (!v) return boardsim_args_t::error;
            if (is("--busy") || is("--rx-latency")) {
                // Both are capped at 60000 ms.
                if (!parseU64(v, 60000, &num)) return bad(v);
                (is("--busy") ? o->busyMs : o->rxLatencyMs) = static_cast<uint32_t>(num);
            } else {
                // The board's speed must lie within kLineMinSpeed..kLineMaxSpeed.
                if (!parseU64(v, kLineMaxSpeed, &num) || num < kLineMinSpeed) return bad(v);
                o->boardSpeed = static_cast<uint32_t>(num);
            }
            continue;
        }
        // Checked before need() so that an unknown option never consumes the argument after it.
        bool known = is("--link") || is("--mode") || is("--serial") || is("--flash-in") || is("--flash-out") ||
                     is("--log") || is("--silent-from") || is("--drop-address") || is("--drop-address-always") ||
                     is("--refuse-write") || is("--write-reply") || is("--write-extra") || is("--short-checksum") ||
                     is("--bad-checksum") || is("--delay") || is("--garbage") || is("--vanish-after") ||
                     is("--address-reply");
        if (!known) {
            std::snprintf(err, errLen, "unknown option: %s", arg);
            return boardsim_args_t::error;
        }
        const char *v = need();
        if (!v) return boardsim_args_t::error;

        if (is("--link")) {
            if (!*v) return bad(v);
            // Kept as a pointer into argv; an empty path was refused just above.
            o->linkPath = v;
        } else if (is("--mode")) {
            if (!boardModeFromName(v, &o->mode)) return bad(v);
        } else if (is("--serial")) {
            // Exactly kBoardSerialLen bytes, copied without a terminator, as boardInit expects.
            if (std::strlen(v) != kBoardSerialLen) return bad(v);
            std::memcpy(o->serial, v, kBoardSerialLen);
        } else if (is("--flash-in")) {
            o->flashIn = v;
        } else if (is("--flash-out")) {
            o->flashOut = v;
        } else if (is("--log")) {
            o->logPath = v;
        } else if (is("--silent-from")) {
            // Zero means off in silentFrom, so it is refused here.
            if (!parseU64(v, UINT32_MAX, &num) || num == 0) return bad(v);
            f.silentFrom = static_cast<uint32_t>(num);
        } else if (is("--drop-address") || is("--drop-address-always")) {
            if (!parsePage(v, &f.dropAddressPage)) return bad(v);
            // Both options share one page field and the last one given wins: "--drop-address 3
            // --drop-address-always 5" leaves page 5 dropped every time.
            f.dropAddressAlways = is("--drop-address-always");
        } else if (is("--refuse-write")) {
            if (!parsePage(v, &f.writeReplyPage)) return bad(v);
            // --refuse-write and --write-reply share writeReplyPage and writeReply, so only the
            // last of them counts.
            f.writeReply = 'N';
        } else if (is("--write-reply")) {
            char buf[64];
            const char *page, *byte;
            // Needs the "P=BYTE" form: "7=0x41" selects page 7 with reply 0x41, while "7" alone
            // leaves byte null and is refused.
            if (!split(v, '=', buf, sizeof buf, &page, &byte) || !byte) return bad(v);
            if (!parsePage(page, &f.writeReplyPage) || !parseU64(byte, 0xFF, &num)) return bad(v);
            f.writeReply = static_cast<uint8_t>(num);
        } else if (is("--address-reply")) {
            if (!parseU64(v, 0xFF, &num)) return bad(v);
            f.addressReply = static_cast<uint8_t>(num);
        } else if (is("--write-extra")) {
            if (!parseU64(v, 0xFF, &num)) return bad(v);
            // Stored in int16_t, so any byte 0..255 stays distinct from -1, which means off.
            f.writeExtra = static_cast<int16_t>(num);
        } else if (is("--short-checksum")) {
            char buf[64];
            const char *len, *page;
            if (!split(v, '@', buf, sizeof buf, &len, &page) || !parseU64(len, 3, &num)) return bad(v);
            f.shortChecksumLen = static_cast<uint8_t>(num);
            // Set before the page is read, so "2" alone cuts every checksum reply to 2 bytes,
            // while "2@10" cuts only page 10's.
            f.shortChecksumPage = kBoardAllPages;
            if (page && !parsePage(page, &f.shortChecksumPage)) return bad(v);
        } else if (is("--bad-checksum")) {
            if (!parsePage(v, &f.badChecksumPage)) return bad(v);
        } else if (is("--delay")) {
            if (!parseU64(v, 60000, &num)) return bad(v);
            f.replyDelayMs = static_cast<uint32_t>(num);
        } else if (is("--garbage")) {
            char buf[64];
            const char *count, *page;
            // The count must be 1..kBoardMaxGarbage; zero is refused because it would turn the
            // fault off.
            if (!split(v, '@', buf, sizeof buf, &count, &page) || !parseU64(count, kBoardMaxGarbage, &num) ||
                num == 0) {
                return bad(v);
            }
            f.garbageCount = static_cast<uint32_t>(num);
            f.garbagePage = kBoardAllPages;
            if (page && !parsePage(page, &f.garbagePage)) return bad(v);
        } else if (is("--vanish-after")) {
            // Zero means off in vanishAfter, so it is refused.
            if (!parseU64(v, UINT64_MAX, &num) || num == 0) return bad(v);
            f.vanishAfter = num;
        }
    }
    // Checked only after every argument was accepted, so an earlier error is reported first.
    if (!o->linkPath) {
        std::snprintf(err, errLen, "--link PATH is required");
        return boardsim_args_t::error;
    }
    return boardsim_args_t::ok;
}
