// The board's end of the serial line: a pseudo-terminal whose slave device
// is reached through a symlink.
#pragma once

#include <cstddef>
#include <cstdint>

struct pty_link_t {
    int master;
    int slave;  // kept open so the master never sees a hang-up
    char slaveName[128];
    char linkPath[1024];
};

// Creates a pty with a raw slave side and points linkPath at its slave
// (a stale symlink there is replaced; anything else is left alone and is
// an error).
bool ptyLinkOpen(pty_link_t *link, const char *linkPath, char *err, size_t errLen);
// Closes both sides and removes the symlink if it still points at us.
void ptyLinkClose(pty_link_t *link);

// The speed the host has set on the line in bits per second, read through
// the master side; 0 when it cannot be read.
uint32_t ptyLineSpeed(int master);
