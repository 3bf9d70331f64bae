// SHA-256 as each system's library provides it: sha256_posix.cpp (OpenSSL's
// libcrypto) and sha256_win32.cpp (BCrypt).
#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256, fed piece by piece.
struct sha256_state_t {
    void *impl;   // the system library's hash object
    void *extra;  // a second object where the library needs one
    bool failed;
};
bool sha256_begin(sha256_state_t *s);
void sha256_add(sha256_state_t *s, const void *data, std::size_t len);
// The digest; false when any step failed.  Releases the state either way.
bool sha256_end(sha256_state_t *s, uint8_t digest[32]);
