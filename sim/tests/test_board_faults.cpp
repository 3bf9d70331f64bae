// Each fault setting of the core, once. (The reply delay and vanishing are
// the transport's doing and are run against the process.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_bytes.h"

namespace {

struct fault_case {
  const char* name;
  board_mode mode;
  board_faults faults;
  std::string in;
  std::string reply;
};

uint8_t g_data[BOARD_PAGE_SIZE];
const bool g_data_ready = (tricky_page(g_data, 5), true);

std::string sum_of(const uint8_t* page) { return be32(boardsim_page_checksum(page)); }

TEST(BoardFaults, RepliesUnderEachFault) {
  ASSERT_TRUE(g_data_ready);
  const std::string w = cmd_write(g_data);
  const std::string sum = sum_of(g_data);
  const std::string G3(3, static_cast<char>(BOARD_GARBAGE_BYTE));
  auto f = [](auto set) {
    board_faults x;
    set(x);
    return x;
  };
  const fault_case cases[] = {
      {"silent", board_mode::tarvelin, f([](board_faults& x) { x.silent = true; }), ".S.mci.", ""},
      {"silent from 3rd page command", board_mode::boot, f([](board_faults& x) { x.silent_from = 3; }),
       cmd_select(1) + cmd_select(2) + cmd_select(3) + cmd_select(4) + "mci.", "\r\r"},
      {"drop address once", board_mode::boot, f([](board_faults& x) { x.drop_address_page = 7; }),
       cmd_select(7) + cmd_select(7) + cmd_select(7) + CMD_CHECKSUM, "\r\r" + be32(0x5B2F0000)},
      {"drop address always", board_mode::boot,
       f([](board_faults& x) { x.drop_address_page = 7, x.drop_address_always = true; }),
       cmd_select(6) + cmd_select(7) + cmd_select(7) + cmd_select(8), "\r\r"},
      {"refuse write", board_mode::boot, f([](board_faults& x) { x.write_reply_page = 7; }),
       cmd_select(7) + w + CMD_CHECKSUM + cmd_select(8) + w, "\rN" + be32(0x5B2F0000) + "\r\r"},
      {"other write reply", board_mode::boot,
       f([](board_faults& x) { x.write_reply_page = 7, x.write_reply = 'Y'; }),
       cmd_select(7) + w + CMD_CHECKSUM, "\rY" + sum},
      {"two-byte write reply", board_mode::boot, f([](board_faults& x) { x.write_extra = 'x'; }),
       cmd_select(7) + w, "\r\rx"},
      {"two-byte refusal", board_mode::boot,
       f([](board_faults& x) { x.write_extra = 0, x.write_reply_page = 7; }), cmd_select(7) + w,
       std::string("\rN\0", 3)},
      {"short checksum for one page", board_mode::boot,
       f([](board_faults& x) { x.short_checksum_page = 7, x.short_checksum_len = 2; }),
       cmd_select(7) + CMD_CHECKSUM + cmd_select(8) + CMD_CHECKSUM, "\r\x5B\x2F\r" + be32(0x5B2F0000)},
      {"no checksum for any page", board_mode::boot,
       f([](board_faults& x) { x.short_checksum_page = BOARD_ALL_PAGES, x.short_checksum_len = 0; }),
       cmd_select(7) + CMD_CHECKSUM + cmd_select(8) + CMD_CHECKSUM + "S.", "\r\r" + std::string(BOARD_ID_BOOT)},
      {"wrong checksum", board_mode::boot, f([](board_faults& x) { x.bad_checksum_page = 7; }),
       cmd_select(7) + CMD_CHECKSUM + cmd_select(8) + CMD_CHECKSUM,
       "\r" + be32(0x5B2E0000) + "\r" + be32(0x5B2F0000)},
      {"garbage before every reply", board_mode::tarvelin, f([](board_faults& x) { x.garbage_count = 3; }),
       ".S.mci.", G3 + BOARD_ID_TARVELIN + G3 + BOARD_DEFAULT_SERIAL},
      {"garbage for one page", board_mode::boot,
       f([](board_faults& x) { x.garbage_count = 3, x.garbage_page = 7; }),
       cmd_select(6) + cmd_select(7) + w + "mci." + cmd_select(8),
       "\r" + G3 + "\r" + G3 + "\r" + BOARD_DEFAULT_SERIAL + "\r"},
      {"page code checked", board_mode::boot, f([](board_faults& x) { x.check_page_code = true; }),
       cmd_select(7) + cmd_write(g_data, 0x12340000) + CMD_CHECKSUM + w + CMD_CHECKSUM,
       "\rN" + be32(0x5B2F0000) + "\r" + sum},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = new_board(c.mode, c.faults);
    EXPECT_EQ(feed(b.get(), c.in), c.reply);
  }
}

TEST(BoardFaults, SilentBoardIgnoresInput) {
  board_faults x;
  x.silent_from = 2;
  auto b = new_board(board_mode::boot, x);
  EXPECT_EQ(feed(b.get(), cmd_select(7) + cmd_write(g_data) + cmd_select(8) + cmd_write(g_data)), "\r");
  EXPECT_TRUE(b->dead);
  for (uint32_t i = 0; i < BOARD_FLASH_SIZE; i++) ASSERT_EQ(b->flash[i], 0xFF) << i;
}

TEST(BoardFaults, VanishesOnNthByteWithoutHandlingIt) {
  board_faults x;
  x.vanish_after = 4;
  auto b = new_board(board_mode::tarvelin, x);
  EXPECT_EQ(feed(b.get(), "S."), BOARD_ID_TARVELIN);
  EXPECT_FALSE(b->vanished);
  EXPECT_EQ(feed(b.get(), "S.S."), "");
  EXPECT_TRUE(b->vanished);
  EXPECT_EQ(b->bytes_in, 4u);
}

}  // namespace
