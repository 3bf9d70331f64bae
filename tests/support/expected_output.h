// What a run of chexflash prints, piece by piece, as the tests expect it byte
// for byte: the headings of the passes and the lines every run against the
// simulated board shares.
#pragma once

#include <string>

inline const std::string kEnteredBootloader = "Enter bootloader: OK!\r\n";
inline const std::string kWriteHead = "Erase page 503\r\nWrite Flash:\r\nPage Idx:\r\n";
inline const std::string kVerifyHead = "Verify Flash:\r\nPage Idx:\r\n";
inline const std::string kUnknownState = "Current State: UNKNOWN!! Exit! \r\n";
// The simulated board's default serial number, PX3-00012345.
inline const std::string kBoardSerialNumber = "Serial number: 50 58 33 2D 30 30 30 31 32 33 34 35\r\n\t PX3-00012345\n";
