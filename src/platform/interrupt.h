// Interrupt requests from the user (Ctrl-C and the like).  The handler only
// records the request; the run checks for it between steps and ends itself.
#pragma once

// Installs the handler.  Call once, before the run starts; program names the
// program in the message of a second interrupt.
void interrupt_install(const char *program);
// A function to call when a second interrupt ends the process at once: it
// may only make calls that are safe in a signal handler (or, on Windows, on
// another thread).
void interrupt_set_last_words(void (*fn)());
// Nonzero once an interrupt has come.
int interrupt_pending();
// The interrupt's name for messages, such as "SIGINT" or "Ctrl-C".
const char *interrupt_name();
// The exit status of a run ended by it, as the system's shells expect:
// 128 plus the signal number on POSIX systems (130 for SIGINT), 130 on
// Windows.
int interrupt_exit_status();
