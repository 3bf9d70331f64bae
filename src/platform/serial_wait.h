// When a wait for the line is over, for both systems' byte reads.
#pragma once

// A wake-up later than asked means that this process did not run for that
// long: a busy or virtual machine stalls now and then for tens of
// milliseconds.  Whatever else ran on the machine stalled with it (a board
// simulated there, a USB stack) and a byte that was due meanwhile may come
// just after.  The time not run does not count towards the wait: a wake-up
// more than kSerialLateWakeUs late moves the deadline on by its lateness, up
// to kSerialMaxStallUs in all, so that every wait stays bounded.  A wait that
// ends on time costs nothing more.
constexpr long long kSerialLateWakeUs = 2000;
constexpr long long kSerialMaxStallUs = 1000 * 1000;

// False when a wait whose deadline is *deadline is over at `now` (all in
// microseconds on one clock); true when it goes on, with the deadline moved
// on after a late wake-up.  *stalledUs adds up what was allowed so far.
inline bool serial_wait_goes_on(long long now, long long *deadline, long long *stalledUs) {
    if (now < *deadline) return true;
    const long long late = now - *deadline;
    if (late <= kSerialLateWakeUs || *stalledUs + late > kSerialMaxStallUs) return false;
    *stalledUs += late;
    *deadline = now + late;
    return true;
}
