// The file that run records are appended to, and the stream of events, as
// each system provides them.  One implementation file per system:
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
// when not every byte was written; reason gets the system's text.  The part
// of a piece that did get written (a disk that filled up) is cut off again,
// so that the file ends where it ended before.
bool record_file_append(record_file_t f, const char *data, std::size_t len, char *reason, std::size_t size);
void record_file_close(record_file_t f);

// A stream that lines are written to as they come: a file (appended to and
// created when missing), a FIFO or a pipe handed down as /dev/fd/N, or on
// Windows a named pipe.  A FIFO that no process reads yet is waited on for
// wait_ms at most.
record_file_t record_stream_open(const char *path, int wait_ms, char *reason, std::size_t size);
// Writes every byte, waiting at most wait_ms at a time for the reader to make
// room.  False when not every byte went (the reader has gone, or took nothing
// for that long); reason says why.
bool record_stream_write(record_file_t f, const char *data, std::size_t len, int wait_ms, char *reason,
                         std::size_t size);

// This process's id, as the system numbers processes.
long record_process_id();
