// The board as the host knows it: the pages of its flash and the modes it
// can be found in.
#pragma once

constexpr int kPageCount = 512;
constexpr int kFirmwarePages = 504;  // pages 0..503; 504..511 are the bootloader section

// Device states returned by getState.
constexpr int kStateBoot = 1;
constexpr int kStateTarvelin = 2;
constexpr int kStateMan = 3;
constexpr int kStateM168 = 4;
constexpr int kStateUnknown = -1;
