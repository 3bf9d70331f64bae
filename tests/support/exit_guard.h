// Keeps a fuzz target running through the loader's calls to exit().
//
// The fuzz targets are linked with -Wl,--wrap=exit, so every call to exit()
// in the loader reaches __wrap_exit.  Inside runGuarded it jumps back to
// runGuarded (the frames it leaves hold only plain local arrays and
// integers, nothing to destroy); everywhere else, libFuzzer's own exit
// included, it is the real exit().
#pragma once

// Runs fn(arg).  Returns -1 when fn returned, or the status it passed to exit().
int runGuarded(void (*fn)(void *), void *arg);
