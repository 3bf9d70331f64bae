// The signals that interrupt a run, for waits that must end when one comes
// (POSIX systems only).
#pragma once

#include <signal.h>

void interrupt_signals(sigset_t *set);
