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
boardsim_args parse(std::vector<std::string> args, boardsim_options* o, std::string* err = nullptr) {
  static std::vector<std::string> kept;
  kept = std::move(args);
  kept.insert(kept.begin(), "boardsim");
  std::vector<char*> argv;
  for (auto& a : kept) argv.push_back(a.data());
  char msg[256];
  boardsim_args r = boardsim_parse_args(static_cast<int>(argv.size()), argv.data(), o, msg, sizeof msg);
  if (err) *err = msg;
  return r;
}

TEST(BoardsimOptions, EachOptionSetsItsField) {
  struct good {
    std::vector<std::string> args;
    std::function<bool(const boardsim_options&)> check;
  };
  const good cases[] = {
      {{"--link", "/tmp/x"}, [](auto& o) { return std::strcmp(o.link_path, "/tmp/x") == 0 && !o.exit_on_end &&
                                                   o.mode == board_mode::tarvelin && !o.faults.silent; }},
      {{"--link=/tmp/y", "--mode", "m168"}, [](auto& o) { return std::strcmp(o.link_path, "/tmp/y") == 0 &&
                                                                  o.mode == board_mode::m168; }},
      {{"--serial", "ABCDEFGHIJKL"}, [](auto& o) { return std::memcmp(o.serial, "ABCDEFGHIJKL", 12) == 0; }},
      {{"--flash-in", "a", "--flash-out=b", "--log", "c", "--exit-on-end"},
       [](auto& o) { return std::strcmp(o.flash_in, "a") == 0 && std::strcmp(o.flash_out, "b") == 0 &&
                            std::strcmp(o.log_path, "c") == 0 && o.exit_on_end; }},
      {{"--silent"}, [](auto& o) { return o.faults.silent; }},
      {{"--silent-from", "9"}, [](auto& o) { return o.faults.silent_from == 9; }},
      {{"--drop-address", "0x12"}, [](auto& o) { return o.faults.drop_address_page == 0x12 &&
                                                         !o.faults.drop_address_always; }},
      {{"--drop-address-always", "3"}, [](auto& o) { return o.faults.drop_address_page == 3 &&
                                                             o.faults.drop_address_always; }},
      {{"--refuse-write", "4"}, [](auto& o) { return o.faults.write_reply_page == 4 &&
                                                      o.faults.write_reply == 'N'; }},
      {{"--write-reply", "5=0x41"}, [](auto& o) { return o.faults.write_reply_page == 5 &&
                                                          o.faults.write_reply == 0x41; }},
      {{"--write-extra", "0"}, [](auto& o) { return o.faults.write_extra == 0; }},
      {{"--short-checksum", "2"}, [](auto& o) { return o.faults.short_checksum_len == 2 &&
                                                        o.faults.short_checksum_page == BOARD_ALL_PAGES; }},
      {{"--short-checksum=0@7"}, [](auto& o) { return o.faults.short_checksum_len == 0 &&
                                                       o.faults.short_checksum_page == 7; }},
      {{"--bad-checksum", "8"}, [](auto& o) { return o.faults.bad_checksum_page == 8; }},
      {{"--delay", "250"}, [](auto& o) { return o.faults.reply_delay_ms == 250; }},
      {{"--garbage", "5"}, [](auto& o) { return o.faults.garbage_count == 5 &&
                                                 o.faults.garbage_page == BOARD_ALL_PAGES; }},
      {{"--garbage", "5@9"}, [](auto& o) { return o.faults.garbage_count == 5 && o.faults.garbage_page == 9; }},
      {{"--check-page-code"}, [](auto& o) { return o.faults.check_page_code; }},
      {{"--vanish-after", "100"}, [](auto& o) { return o.faults.vanish_after == 100; }},
      {{"--link", "/tmp/z"}, [](auto& o) { return !o.line && o.busy_ms == 0 && o.board_speed == 0 &&
                                                   o.rx_latency_ms == 0 && o.faults.address_reply == '\r'; }},
      {{"--rx-latency", "16", "--address-reply", "0x41"},
       [](auto& o) { return o.rx_latency_ms == 16 && o.faults.address_reply == 0x41; }},
      {{"--line", "--busy=5", "--board-speed", "19200"},
       [](auto& o) { return o.line && o.busy_ms == 5 && o.board_speed == 19200; }},
  };
  for (const good& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0].rfind("--link", 0) != 0) {
      args.push_back("--link");
      args.push_back("/tmp/l");
    }
    SCOPED_TRACE(args[0]);
    boardsim_options o;
    std::string err;
    ASSERT_EQ(parse(args, &o, &err), boardsim_args::ok) << err;
    EXPECT_TRUE(c.check(o));
  }
}

TEST(BoardsimOptions, BadCommandLinesAreRejected) {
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
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    boardsim_options o;
    std::string err;
    EXPECT_EQ(parse(args, &o, &err), boardsim_args::error);
    EXPECT_FALSE(err.empty());
  }
  boardsim_options o;
  EXPECT_EQ(parse({"--help"}, &o), boardsim_args::help);
}

}  // namespace
