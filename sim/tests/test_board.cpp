// The protocol as the board speaks it, against the pure core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_bytes.h"

namespace {

const std::string TARV_ID = BOARD_ID_TARVELIN;
const std::string MAN_ID = BOARD_ID_MAN;
const std::string BOOT_ID = BOARD_ID_BOOT;
const std::string M168_ID = BOARD_ID_M168;
const std::string SERIAL = BOARD_DEFAULT_SERIAL;

struct exchange {
  const char* name;
  board_mode start;
  std::string in;
  std::string reply;
  board_mode end;
};

TEST(BoardProtocol, ExchangesPerMode) {
  using M = board_mode;
  const exchange cases[] = {
      {"tarvelin wake-up", M::tarvelin, ".", "", M::tarvelin},
      {"tarvelin id", M::tarvelin, ".S.", TARV_ID, M::tarvelin},
      {"tarvelin id twice", M::tarvelin, "S.S.", TARV_ID + TARV_ID, M::tarvelin},
      {"tarvelin menu probe", M::tarvelin, "mxc.", "", M::tarvelin},
      {"tarvelin serial", M::tarvelin, "mci.", SERIAL, M::tarvelin},
      {"tarvelin to man", M::tarvelin, "Eov.", "", M::man},
      {"tarvelin to boot", M::tarvelin, ".\x7F" "3", "", M::boot},
      {"tarvelin ignores man key", M::tarvelin, "Mankq72kq.", "", M::tarvelin},
      {"tarvelin E is no command", M::tarvelin, "E", "", M::tarvelin},
      {"junk glued to a command", M::tarvelin, "xS.", "", M::tarvelin},
      {"junk ended by a dot", M::tarvelin, "zz.S.", TARV_ID, M::tarvelin},
      {"long junk", M::tarvelin, std::string(40, 'q') + ".S.", TARV_ID, M::tarvelin},
      {"tarvelin via man to boot", M::tarvelin, "Eov.Mankq72kq.S.", BOOT_ID, M::boot},
      {"man id probe", M::man, "S.", "", M::man},
      {"man menu probe", M::man, "mxc.", MAN_ID, M::man},
      {"man serial", M::man, "mci.", SERIAL, M::man},
      {"man to boot", M::man, "Mankq72kq.", "", M::boot},
      {"man ignores 7F 33", M::man, "\x7F" "3", "", M::man},
      {"man ignores Eov", M::man, "Eov.", "", M::man},
      {"boot id", M::boot, ".S.", BOOT_ID, M::boot},
      {"boot menu probe", M::boot, "mxc.", "", M::boot},
      {"boot serial", M::boot, "mci.", SERIAL, M::boot},
      {"boot stays on man key", M::boot, "Mankq72kq.", "", M::boot},
      {"boot end", M::boot, ".E", "", M::tarvelin},
      {"boot end then firmware", M::boot, "ES.", TARV_ID, M::tarvelin},
      {"m168 menu probe", M::m168, "mxc.", M168_ID, M::m168},
      {"m168 id probe", M::m168, "S.", "", M::m168},
      {"m168 serial", M::m168, "mci.", SERIAL, M::m168},
      {"m168 to boot", M::m168, "Mankq72kq.S.", BOOT_ID, M::boot},
      {"m168 ignores Eov", M::m168, "Eov.", "", M::m168},
  };
  for (const exchange& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = new_board(c.start);
    EXPECT_EQ(feed(b.get(), c.in), c.reply);
    EXPECT_EQ(b->mode, c.end);
  }
  ASSERT_EQ(TARV_ID.size(), 17u);
  ASSERT_EQ(MAN_ID.size(), 23u);
  ASSERT_EQ(SERIAL.size(), BOARD_SERIAL_LEN);
  ASSERT_EQ(BOOT_ID.rfind("AVR3", 0), 0u);
}

TEST(BoardProtocol, SerialNumberIsConfigurable) {
  board_faults none;
  auto b = std::make_unique<board>();
  board_init(b.get(), board_mode::man, &none, "ABCDEFGHIJKL");
  EXPECT_EQ(feed(b.get(), "mci."), "ABCDEFGHIJKL");
}

TEST(BoardPages, WriteChecksumEraseRoundTrip) {
  auto b = new_board(board_mode::boot);
  uint8_t data[BOARD_PAGE_SIZE];
  tricky_page(data, 3);
  uint8_t* page5 = b->flash + 5 * BOARD_PAGE_SIZE;

  EXPECT_EQ(feed(b.get(), cmd_select(5)), "\r");
  EXPECT_EQ(feed(b.get(), cmd_erase()), "\r");
  EXPECT_EQ(feed(b.get(), cmd_write(data)), "\r");
  EXPECT_TRUE(b->flash_changed);
  EXPECT_EQ(std::memcmp(page5, data, BOARD_PAGE_SIZE), 0);
  EXPECT_EQ(feed(b.get(), CMD_CHECKSUM), be32(boardsim_page_checksum(data)));
  // Neighbours untouched.
  for (uint32_t i = 0; i < BOARD_PAGE_SIZE; i++) {
    ASSERT_EQ(b->flash[4 * BOARD_PAGE_SIZE + i], 0xFF) << i;
    ASSERT_EQ(b->flash[6 * BOARD_PAGE_SIZE + i], 0xFF) << i;
  }
  // Programming replaces the page, whatever was there.
  uint8_t other[BOARD_PAGE_SIZE];
  tricky_page(other, 99);
  EXPECT_EQ(feed(b.get(), cmd_write(other)), "\r");
  EXPECT_EQ(std::memcmp(page5, other, BOARD_PAGE_SIZE), 0);

  EXPECT_EQ(feed(b.get(), cmd_erase() + CMD_CHECKSUM), "\r" + be32(0x5B2F0000));
  for (uint32_t i = 0; i < BOARD_PAGE_SIZE; i++) ASSERT_EQ(page5[i], 0xFF) << i;
  EXPECT_EQ(b->page_commands, 7u);
}

TEST(BoardPages, LastPageAndHighAddressByte) {
  auto b = new_board(board_mode::boot);
  uint8_t data[BOARD_PAGE_SIZE];
  tricky_page(data, 200);
  EXPECT_EQ(feed(b.get(), cmd_select(511) + cmd_write(data)), "\r\r");
  EXPECT_EQ(std::memcmp(b->flash + BOARD_FLASH_SIZE - BOARD_PAGE_SIZE, data, BOARD_PAGE_SIZE), 0);
  // 0x0105 is page 261, not 5.
  EXPECT_EQ(feed(b.get(), cmd_select(0x0105) + cmd_write(data)), "\r\r");
  EXPECT_EQ(std::memcmp(b->flash + 261 * BOARD_PAGE_SIZE, data, BOARD_PAGE_SIZE), 0);
}

TEST(BoardPages, OutOfRangeOrUnselectedPageIsRefused) {
  uint8_t data[BOARD_PAGE_SIZE];
  tricky_page(data, 1);
  for (const std::string& prefix : {std::string(), cmd_select(512), cmd_select(0xFFFF)}) {
    SCOPED_TRACE(prefix.size());
    auto b = new_board(board_mode::boot);
    std::string reply = prefix.empty() ? "" : "\r";
    EXPECT_EQ(feed(b.get(), prefix + cmd_erase() + cmd_write(data) + CMD_CHECKSUM), reply + "NNNNNN");
    EXPECT_FALSE(b->flash_changed);
    for (uint32_t i = 0; i < BOARD_FLASH_SIZE; i++) ASSERT_EQ(b->flash[i], 0xFF) << i;
  }
}

TEST(BoardPages, BrokenCommandsFallBackToIdle) {
  struct broken {
    const char* name;
    std::string in;
    std::string reply;
  };
  const broken cases[] = {
      {"erase key wrong", std::string("D\xBA\xDF\x00", 4) + cmd_select(3), "\r"},
      {"D then text", "DS.", BOOT_ID},
      {"Dc then text", "DcS.", BOOT_ID},
      {"DC then address", "DC" + cmd_select(3), "\r"},
      {"erase key cut by address", "D\xBA" + cmd_select(3), "\r"},
  };
  for (const broken& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = new_board(board_mode::boot);
    EXPECT_EQ(feed(b.get(), c.in), c.reply);
    EXPECT_EQ(b->mode, board_mode::boot);
  }
}

TEST(BoardPages, EndCountsAndLeavesBoot) {
  auto b = new_board(board_mode::boot);
  EXPECT_EQ(feed(b.get(), cmd_select(1) + "E"), "\r");
  EXPECT_EQ(b->ends, 1u);
  EXPECT_EQ(b->mode, board_mode::tarvelin);
  // Page commands mean nothing outside BOOT.
  EXPECT_EQ(feed(b.get(), cmd_select(1) + CMD_CHECKSUM), "");
}

TEST(BoardChecksum, CrcAndPageCode) {
  const char* check = "123456789";
  EXPECT_EQ(boardsim_crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x29B1);
  uint8_t page[BOARD_PAGE_SIZE];
  for (uint32_t i = 0; i < BOARD_PAGE_SIZE; i++) page[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(boardsim_page_checksum(page), 0x3FBD0000u);
  std::memset(page, 0xFF, sizeof page);
  EXPECT_EQ(boardsim_page_checksum(page), 0x5B2F0000u);
}

}  // namespace
