// Control of the virtual-time serial port (serial_virtual.cpp): the line, a
// USB adapter and the simulated board's model, on a clock that only the model
// advances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board.h"

constexpr int kVirtualMaxDelays = 4;
constexpr int kVirtualMaxStalls = 4;
// Every answer, for virtual_setup_t::splitReply.
constexpr uint32_t kVirtualEveryReply = 0xFFFFFFFFu;
constexpr uint32_t kVirtualNoReply = 0xFFFFFFFEu;

// The reply-th answer of the board (counted from 0), or with text given the
// answer to that text command ("mci" for "mci."), goes out ms later.
struct virtual_delay_t {
    uint32_t reply;
    uint32_t ms;
    const char *text = nullptr;
};

// The wake-th wake-up of the host (counted from 0: the end of a read's wait
// or of a sleep) comes ms late.
struct virtual_stall_t {
    uint32_t wake;
    uint32_t ms;
};

struct virtual_setup_t {
    board_mode_t mode = board_mode_t::boot;
    board_faults_t faults;           // replyDelayMs delays every answer
    const uint8_t *flash = nullptr;  // kBoardFlashSize bytes to start from; null: erased
    uint32_t adapterMs = 0;          // the adapter's latency timer; 0: no adapter
    uint32_t busyMs = 0;             // a command that erased or programmed a page
    virtual_delay_t delays[kVirtualMaxDelays] = {};
    int delayCount = 0;
    uint32_t splitReply = kVirtualNoReply;  // this answer (or every one) is split:
    uint32_t splitAfter = 1;                // after this many bytes
    uint32_t splitGapMs = 0;                // the rest follows this much later
    virtual_stall_t stalls[kVirtualMaxStalls] = {};
    int stallCount = 0;
    // The write call of the byte that ends an address command returns this
    // much later: the host is held up inside it, after the byte went out.
    uint32_t addressWriteStallMs = 0;
};

enum class virtual_kind_t : uint8_t { text, address, erase, write, checksum };

// A command the board took, with what it answered.
struct virtual_command_t {
    virtual_kind_t kind;
    char text[12];                 // text commands: the bytes before the '.' (cut to 11)
    int32_t page;                  // address: the page asked for; others: the page selected then (-1: none)
    int32_t dataOf;                // write: the image page whose data and code it carried (-1: no image page's)
    bool programmed;               // write, erase: the flash changed
    int64_t takenNs;               // when the board took its last byte
    int64_t doneNs;                // when the board was free again: busy time and reply delay included
    uint8_t answer[kBoardOutCap];  // the board's own answer, garbage included
    uint32_t answerLen;
    int64_t handedNs;  // when its first byte was handed to the host (-1: never)
    long firstReadAt;  // the length of standard output when the host read its first byte (-1: never)
    long lastReadAt;   // the same for its last byte
};

struct virtual_record_t {
    const virtual_command_t *commands;
    int commandCount;
    bool commandsLost;  // more commands than the record holds
    int64_t startNs;
    int64_t endNs;       // virtual_port_finish
    uint64_t hostBytes;  // bytes the host wrote
    const board_t *board;
};

// Starts a scenario: a fresh board and line, the clock a few seconds past the
// end of the last scenario (the clock never goes back).
void virtual_port_start(const virtual_setup_t &setup);
// Ends it: the run's end is now.
void virtual_port_finish();
const virtual_record_t &virtual_port_record();
// The virtual clock, in nanoseconds.
int64_t virtual_now_ns();
