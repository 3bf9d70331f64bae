// How long a wait for the line lasts, for both systems' byte transfers.
#pragma once

// Milliseconds a one-byte transfer may wait under a port's time-outs (the
// per-byte and the constant part).  Both zero would mean no time-out on one
// system and a wait without end on the other: such a port still gets a
// second.  No transfer waits more than a minute.
inline long long serial_total_timeout_ms(unsigned long perByte, unsigned long constant) {
    const unsigned long long ms = static_cast<unsigned long long>(perByte) + constant;
    if (ms == 0) return 1000;
    return ms > 60000 ? 60000 : static_cast<long long>(ms);
}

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
