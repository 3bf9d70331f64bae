// A pseudo-terminal whose master side plays the board in tests.
#pragma once

#include <string>
#include <vector>

struct Pty {
    int master = -1;
    std::string slave;
};

// Opens a pty pair with a raw slave; master is -1 on failure.
Pty openPty();
void closePty(Pty &p);
// Reads up to n bytes from fd within timeoutMs; stops early at end of file.
std::vector<unsigned char> readFor(int fd, size_t n, int timeoutMs);
// Writes all bytes to fd, waiting for room up to timeoutMs when the
// descriptor is non-blocking.
bool writeAll(int fd, const void *data, size_t n, int timeoutMs = 5000);
