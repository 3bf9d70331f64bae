// Sets a port's speed the way the loader does on Linux: termios2 with
// BOTHER, so any speed is possible.
#pragma once

#include <cstdint>

bool setLineSpeed(int fd, uint32_t speed);
