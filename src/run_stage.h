// Where the run is: its stage, and inside the write or verify pass the pass's
// position, page by page.  The pass keeps its position up to date; the
// interrupt report and the run record read it.
#pragma once

#include <cstdint>

// Where the run is when an interrupt is checked for.
enum class run_stage_t : uint8_t {
    before_port,  // the image is being loaded; nothing sent
    board,        // talking to the board, no page sent
    bootloader,   // the board is in its bootloader, no page sent
    erase,        // the erase of page 503 is on its way or unanswered
    write_pass,
    verify_pass,
};

// How far the page in hand has gone.
enum class page_step_t : uint8_t {
    next,       // it is about to go: nothing of it sent, its number not printed
    addressed,  // its number is printed and its address went out
    sent,       // its data went out too (the verify: its checksum was asked for)
    over,       // the pass has ended: no page in hand
};

// The position of a write or verify pass.
struct pass_position_t {
    run_stage_t stage;  // run_stage_t::write_pass or run_stage_t::verify_pass
    int page;           // the page in hand
    page_step_t step;   // how far it has gone
    int done;           // the pages whose verdict is printed
    int total;          // the pages of the pass
};
