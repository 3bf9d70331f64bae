// The file that run records are appended to, and the SHA-256 of the image,
// as each system provides them.  One implementation file per system:
// record_file_posix.cpp and record_file_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// A file opened for appending.  kRecordFileInvalid marks one that could not be
// opened.
using record_file_t = std::intptr_t;
constexpr record_file_t kRecordFileInvalid = -1;

// Opens (creating it when missing) a file for appending only: every write
// lands at its end, whatever other processes append meanwhile.  On failure,
// reason gets the system's text.
record_file_t record_file_open(const char *path, char *reason, std::size_t size);
// Appends the bytes as one piece, under the file's lock (waited for a few
// seconds at most), so that pieces of several processes never mix.  False
// when not every byte was written; reason gets the system's text.
bool record_file_append(record_file_t f, const char *data, std::size_t len, char *reason, std::size_t size);
void record_file_close(record_file_t f);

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
