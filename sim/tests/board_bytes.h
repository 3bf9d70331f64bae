// Small helpers that build host commands and run them through the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board.h"

inline std::string cmd_select(uint32_t page) {
  return std::string{'A', static_cast<char>(page >> 8), static_cast<char>(page & 0xFF)};
}

inline std::string cmd_erase() { return std::string("D\xBA\xDF\xCC\xFC", 5); }

inline std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

inline std::string cmd_write(const uint8_t* data, uint32_t code) {
  return "Dcc" + std::string(reinterpret_cast<const char*>(data), BOARD_PAGE_SIZE) + be32(code);
}

inline std::string cmd_write(const uint8_t* data) { return cmd_write(data, boardsim_page_checksum(data)); }

inline const std::string CMD_CHECKSUM = "DCC";
inline const std::string TO_BOOT = "\x7F" "3";

// A page whose bytes are the ones the BOOT parser reacts to, and every
// other value too.
inline void tricky_page(uint8_t* page, uint8_t salt) {
  const uint8_t lead[] = {'.', 'A', 'D', 'E', 0x00, 0x0D, 'D', 'C', 'C', 'A', '.', 'E'};
  for (uint32_t i = 0; i < BOARD_PAGE_SIZE; i++) page[i] = static_cast<uint8_t>(i * 7 + salt);
  for (uint32_t i = 0; i < sizeof lead; i++) page[i] = lead[i];
}

inline std::unique_ptr<board> new_board(board_mode mode, const board_faults& faults = {}) {
  auto b = std::make_unique<board>();
  board_init(b.get(), mode, &faults, nullptr);
  return b;
}

// Feeds every byte and returns all the board answered.
inline std::string feed(board* b, const std::string& in) {
  std::string all;
  for (char c : in) {
    board_out out{};
    board_feed(b, static_cast<uint8_t>(c), &out);
    all.append(reinterpret_cast<const char*>(out.data), out.len);
  }
  return all;
}
