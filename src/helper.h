// Fixed-width integer names used throughout chexflash.
#pragma once

#include <cstdint>

using std::uint16_t;
using std::uint32_t;
using std::uint8_t;
