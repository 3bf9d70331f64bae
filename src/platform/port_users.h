// Other programs that have the serial device open, for the messages about a
// port in use.  One implementation file per system: port_users_linux.cpp and
// port_users_win32.cpp.  Fixed-size records; nothing is allocated.
#pragma once

constexpr int kPortUserNameSize = 32;
constexpr int kMaxPortUsers = 8;

struct port_user_t {
    long pid;
    char name[kPortUserNameSize];  // the command name, "?" when unknown
};

// Other processes that have the device `path` open: at most `max` of them,
// this process and the far end of a pseudo-terminal left out.  Returns how
// many were stored; 0 when none were found or the system cannot tell.
int port_users_find(const char *path, port_user_t *users, int max);

// The process holding the exclusive lock on the device `path`.  1 when one
// was found and stored in *user, 0 otherwise.
int port_lock_holder(const char *path, port_user_t *user);

// Whether the system can tell who holds a device (port_users_find and
// port_lock_holder find something when there is something to find).
bool port_users_searchable();
