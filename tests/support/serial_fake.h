// Control of the scripted serial port (serial_fake.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "board.h"

// Starts a new dialogue: the board's replies, each a length byte and that many
// bytes.  When they are used up, reads time out at once, or fail when
// failAtEnd is set (the link then reports the failure and reopens the port).
// The data must outlive the dialogue.
void fake_port_script(const uint8_t *data, std::size_t size, bool failAtEnd);
// Starts a new dialogue with the simulated board's model in place of a script:
// a board of this mode (and these faults; null for none) with an erased flash.
void fake_port_board(board_mode_t mode, const board_faults_t *faults);
// Every byte the program has written to the board since it was set up.
const std::string &fake_port_host_bytes();
// The board as it stands: its mode, its flash.
const board_t &fake_port_board_state();
// Write replies not beginning with a carriage return, and checksum replies
// short or not matching the selected page, since the dialogue started.
int fake_port_bad_replies();

// The interrupt (interrupt_fake.cpp): it comes after `operations` serial
// operations of the dialogue (0: before the first; -1: never).
void fake_interrupt_after(long operations);
void fake_interrupt_tick();
bool fake_interrupt_raised();
// The last byte the program wrote before the interrupt came (-1: none).
int fake_port_last_byte_before_interrupt();
