// Small helpers that build host commands and run them through the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board.h"

inline std::string cmdSelect(uint32_t page) {
    return std::string{'A', static_cast<char>(page >> 8), static_cast<char>(page & 0xFF)};
}

inline std::string cmdErase() { return std::string("D\xBA\xDF\xCC\xFC", 5); }

inline std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

inline std::string cmdWrite(const uint8_t *data, uint32_t code) {
    return "Dcc" + std::string(reinterpret_cast<const char *>(data), kBoardPageSize) + be32(code);
}

inline std::string cmdWrite(const uint8_t *data) { return cmdWrite(data, boardsimPageChecksum(data)); }

inline const std::string kCmdChecksum = "DCC";
inline const std::string kToBoot = "\x7F\x33";

// A page whose bytes are the ones the BOOT parser reacts to, and every
// other value too.
inline void trickyPage(uint8_t *page, uint8_t salt) {
    const uint8_t lead[] = {'.', 'A', 'D', 'E', 0x00, 0x0D, 'D', 'C', 'C', 'A', '.', 'E'};
    for (uint32_t i = 0; i < kBoardPageSize; i++) page[i] = static_cast<uint8_t>(i * 7 + salt);
    for (uint32_t i = 0; i < sizeof lead; i++) page[i] = lead[i];
}

inline std::unique_ptr<board_t> newBoard(board_mode_t mode, const board_faults_t &faults = {}) {
    auto b = std::make_unique<board_t>();
    boardInit(b.get(), mode, &faults, nullptr);
    return b;
}

// Feeds every byte and returns all the board answered.
inline std::string feed(board_t *b, const std::string &in) {
    std::string all;
    for (char c : in) {
        board_out_t out{};
        boardFeed(b, static_cast<uint8_t>(c), &out);
        all.append(reinterpret_cast<const char *>(out.data), out.len);
    }
    return all;
}
