// boardsim's command line.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boardsim_options.h"

namespace {

// The parsed options point into the argument strings, so these are kept
// until the next parse.
boardsim_args_t parse(std::vector<std::string> args, boardsim_options_t *o, std::string *err = nullptr) {
    // The vector is static because the parsed options keep pointers into these strings; the next
    // call replaces it, which leaves the previous result's pointers dangling.
    static std::vector<std::string> kept;
    kept = std::move(args);
    // The program name goes first, as argv[0], so the options start at index 1 as they would on a
    // real command line.
    kept.insert(kept.begin(), "boardsim");
    std::vector<char *> argv;
    // data() gives the non-const char pointers that argv needs; they point into kept, so kept must
    // not change until the parse is done.
    for (auto &a : kept) argv.push_back(a.data());
    char msg[256];
    // The parser writes any error text into msg, bounded by its size.
    boardsim_args_t r = boardsimParseArgs(static_cast<int>(argv.size()), argv.data(), o, msg, sizeof msg);
    if (err) *err = msg;
    return r;
}

// Each case pairs a command line with a check over the parsed options, so a case can test several
// fields at once, including the defaults of the ones it leaves out.
TEST(BoardsimOptions, EachOptionSetsItsField) {
    struct good {
        std::vector<std::string> args;
        std::function<bool(const boardsim_options_t &)> check;
    };
    const good cases[] = {
        {{"--link", "/tmp/x"},
         [](auto &o) {
             // Besides the link path, this checks the defaults when nothing else is given: no exit
             // on end, TARVELIN mode and the silent fault off.
             return std::strcmp(o.linkPath, "/tmp/x") == 0 && !o.exitOnEnd && o.mode == board_mode_t::tarvelin &&
                    !o.faults.silent;
         }},
        {{"--link=/tmp/y", "--mode", "m168"},
         [](auto &o) { return std::strcmp(o.linkPath, "/tmp/y") == 0 && o.mode == board_mode_t::m168; }},
        {{"--serial", "ABCDEFGHIJKL"}, [](auto &o) { return std::memcmp(o.serial, "ABCDEFGHIJKL", 12) == 0; }},
        {{"--flash-in", "a", "--flash-out=b", "--log", "c", "--exit-on-end"},
         [](auto &o) {
             // Both the separate form and the "=" form of an option are used here, and a flag
             // without a value is mixed in among them.
             return std::strcmp(o.flashIn, "a") == 0 && std::strcmp(o.flashOut, "b") == 0 &&
                    std::strcmp(o.logPath, "c") == 0 && o.exitOnEnd;
         }},
        {{"--silent"}, [](auto &o) { return o.faults.silent; }},
        {{"--silent-from", "9"}, [](auto &o) { return o.faults.silentFrom == 9; }},
        {{"--drop-address", "0x12"},
         [](auto &o) { return o.faults.dropAddressPage == 0x12 && !o.faults.dropAddressAlways; }},
        {{"--drop-address-always", "3"},
         [](auto &o) { return o.faults.dropAddressPage == 3 && o.faults.dropAddressAlways; }},
        {{"--refuse-write", "4"}, [](auto &o) { return o.faults.writeReplyPage == 4 && o.faults.writeReply == 'N'; }},
        {{"--write-reply", "5=0x41"},
         [](auto &o) { return o.faults.writeReplyPage == 5 && o.faults.writeReply == 0x41; }},
        {{"--write-extra", "0"}, [](auto &o) { return o.faults.writeExtra == 0; }},
        {{"--short-checksum", "2"},
         [](auto &o) { return o.faults.shortChecksumLen == 2 && o.faults.shortChecksumPage == kBoardAllPages; }},
        {{"--short-checksum=0@7"},
         [](auto &o) { return o.faults.shortChecksumLen == 0 && o.faults.shortChecksumPage == 7; }},
        {{"--bad-checksum", "8"}, [](auto &o) { return o.faults.badChecksumPage == 8; }},
        {{"--delay", "250"}, [](auto &o) { return o.faults.replyDelayMs == 250; }},
        {{"--garbage", "5"},
         [](auto &o) { return o.faults.garbageCount == 5 && o.faults.garbagePage == kBoardAllPages; }},
        {{"--garbage", "5@9"}, [](auto &o) { return o.faults.garbageCount == 5 && o.faults.garbagePage == 9; }},
        {{"--check-page-code"}, [](auto &o) { return o.faults.checkPageCode; }},
        {{"--vanish-after", "100"}, [](auto &o) { return o.faults.vanishAfter == 100; }},
        {{"--link", "/tmp/z"},
         [](auto &o) {
             // Defaults of the line options: no line model, no busy time, no board speed, no
             // adapter latency, and the address reply '\r'.
             return !o.line && o.busyMs == 0 && o.boardSpeed == 0 && o.rxLatencyMs == 0 &&
                    o.faults.addressReply == '\r';
         }},
        {{"--rx-latency", "16", "--address-reply", "0x41"},
         [](auto &o) { return o.rxLatencyMs == 16 && o.faults.addressReply == 0x41; }},
        {{"--line", "--busy=5", "--board-speed", "19200"},
         [](auto &o) { return o.line && o.busyMs == 5 && o.boardSpeed == 19200; }},
    };
    for (const good &c : cases) {
        std::vector<std::string> args = c.args;
        // rfind with position 0 is a prefix test, so "--link=/tmp/y" counts too; any other case
        // has "--link /tmp/l" appended, so every case carries a link path.
        if (args[0].rfind("--link", 0) != 0) {
            args.push_back("--link");
            args.push_back("/tmp/l");
        }
        SCOPED_TRACE(args[0]);
        boardsim_options_t o;
        std::string err;
        // ASSERT ends this test at the first case that fails to parse and prints the parser's
        // message.
        ASSERT_EQ(parse(args, &o, &err), boardsim_args_t::ok) << err;
        EXPECT_TRUE(c.check(o));
    }
}

TEST(BoardsimOptions, BadCommandLinesAreRejected) {
    // Numbers sit just outside the accepted ranges, for example 0x10000 for a page, 65 or 0
    // garbage bytes, 60001 ms and board speeds of 49 and 4000001; the other cases cover a missing
    // value, a value that is not a number, and a value given to a flag.
    const std::vector<std::string> cases[] = {
        {},
        {"--mode", "boot"},
        {"--link"},
        {"--link", "x", "--mode", "flash"},
        {"--link", "x", "--serial", "SHORT"},
        {"--link", "x", "--silent-from", "0"},
        {"--link", "x", "--drop-address", "-1"},
        {"--link", "x", "--drop-address", "0x10000"},
        {"--link", "x", "--write-reply", "5"},
        {"--link", "x", "--write-reply", "5=256"},
        {"--link", "x", "--write-extra", "x"},
        {"--link", "x", "--short-checksum", "4"},
        {"--link", "x", "--short-checksum", "1@"},
        {"--link", "x", "--garbage", "0"},
        {"--link", "x", "--garbage", "65"},
        {"--link", "x", "--delay", "1.5"},
        {"--link", "x", "--vanish-after", "0"},
        {"--link", "x", "--silent=yes"},
        {"--link", "x", "--frobnicate"},
        {"--link", "x", "--line=yes"},
        {"--link", "x", "--busy", "60001"},
        {"--link", "x", "--busy"},
        {"--link", "x", "--board-speed", "49"},
        {"--link", "x", "--board-speed", "4000001"},
        {"--link", "x", "--rx-latency", "-1"},
        {"--link", "x", "--rx-latency", "60001"},
        {"--link", "x", "--address-reply", "256"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.back());
        boardsim_options_t o;
        std::string err;
        EXPECT_EQ(parse(args, &o, &err), boardsim_args_t::error);
        // Every rejection must also come with a message.
        EXPECT_FALSE(err.empty());
    }
    boardsim_options_t o;
    // --help is answered as help even though no --link is given.
    EXPECT_EQ(parse({"--help"}, &o), boardsim_args_t::help);
}

}  // namespace
