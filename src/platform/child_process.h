// Child processes for chexflash-gang: a program started with its standard
// output and standard error on one pipe that the parent reads without
// blocking, then waited for.
#pragma once

#include <cstdint>
#include <cstdio>

struct child_process_t {
    intptr_t process = 0;  // Windows: the process handle
    intptr_t pipe = -1;    // the read end of the output pipe (fd or handle); -1 once closed
    int pid = -1;          // -1 when not running
    bool exited = false;
    int exitStatus = -1;  // the exit status, when it exited by itself
    int signal = 0;       // the signal that ended it, on POSIX systems
    bool killed = false;  // ended by child_kill
};

// Starts argv[0] (argv ends with a null pointer) with standard input from the
// null device and standard output and error on one pipe, in a process group
// of its own, so that an interrupt from the terminal reaches only this
// program, which passes it on.  The child inherits nothing else of this
// process: no other file, no other child's pipe.  False when it
// could not be started; err then says why.  The caller ignores SIGPIPE
// (interrupt_install does), so that it outlives a reader of its own output
// that went away while its children still write to it.
bool child_start(child_process_t *c, const char *const *argv, char *err, int errSize);
// Waits up to timeoutMs for output from any of the n children (null entries
// and closed pipes are skipped) or for the time to pass.
void child_wait_output(child_process_t *const *children, int n, int timeoutMs);
// Reads what is waiting on the child's pipe without blocking: the count of
// bytes, 0 when nothing is there, -1 at end of output (the pipe is closed).
int child_read(child_process_t *c, char *buf, int size);
// True once the child has ended (it is then reaped: exitStatus or signal set).
bool child_reap(child_process_t *c);
// Asks the child to stop as Ctrl-C would (SIGINT; on Windows Ctrl-Break, to
// its process group).  Only calls that are safe in a signal handler.
void child_interrupt(child_process_t *c);
// Ends the child at once (after it has not stopped when asked); killed is set.
void child_kill(child_process_t *c);

// Opens a file as fopen does, but so that no child started later inherits it.
std::FILE *child_private_fopen(const char *path, const char *mode);
// Moves to offset bytes from the start of the file, which may be past 2 GiB.
bool child_file_seek(std::FILE *f, long long offset);
// The name of this machine; false when the system does not say.
bool child_host_name(char *out, int size);

// The path of a program installed beside this one (the name without ".exe"),
// or false, with path left as it was, when there is none.
bool child_sibling_program(const char *name, char *path, int size);
