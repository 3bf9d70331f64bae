// Control of the scripted serial port (serial_fake.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Starts a new dialogue: the board's replies, each a length byte and that many
// bytes.  When they are used up, reads time out at once, or fail when
// failAtEnd is set (the link then reports the failure and reopens the port).
// The data must outlive the dialogue.
void fake_port_script(const uint8_t *data, std::size_t size, bool failAtEnd);
// Write replies not beginning with a carriage return, and checksum replies
// short or not matching the selected page, since the dialogue started.
int fake_port_bad_replies();
