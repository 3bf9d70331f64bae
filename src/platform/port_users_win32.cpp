// Windows opens a COM port for one program at a time and does not say which
// one holds it: there is nothing to name.
#include "port_users.h"

int port_users_find(const char *, port_user_t *, int) { return 0; }

int port_lock_holder(const char *, port_user_t *) { return 0; }

bool port_users_searchable() { return false; }
