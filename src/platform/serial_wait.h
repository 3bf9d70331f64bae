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

// A wake-up later than the timer makes it means that this process did not
// run for that long: a busy or virtual machine stalls now and then for tens
// of milliseconds.  Whatever else ran on the machine stalled with it (a board
// simulated there, a USB stack) and a byte that was due meanwhile may come
// just after.  The time not run does not count towards the wait: it moves the
// deadline on by as much.  A wait is allowed kSerialMaxStallUs of late
// wake-ups in all, so that it stays bounded: its window, that, and as much
// again for the deadlines moved on.  A wait that ends on time costs nothing
// more.
//
// What the timer makes is its tick (serial_measure_tick_us) and
// kSerialLateWakeUs of jitter: where timers fire on ticks of 10 to 16 ms
// every wait wakes up to a tick late, and that is no stall.  The wake-up that
// ends a moved deadline is a wait of its own, as late again as the timer
// makes it; only a lateness beyond kSerialMaxTickUs, more than any system's
// tick, moves that deadline on once more.  So a silent line costs its window
// and at most one tick more; where the tick was measured too small (the
// system's timer changed since), three at most.
constexpr long long kSerialLateWakeUs = 2000;
constexpr long long kSerialMaxStallUs = 1000 * 1000;
constexpr long long kSerialMaxTickUs = 20 * 1000;

// One wait: its deadline (microseconds on the clock the wait is timed by),
// the lateness allowed so far, and whether the deadline was moved.
struct serial_wait_t {
    long long deadline;
    long long stalledUs;
    bool moved;
};

inline serial_wait_t serial_wait_until(long long deadline) { return serial_wait_t{deadline, 0, false}; }

// False when the wait is over at `now`; true when it goes on, with its
// deadline moved on after a stall.  tickUs is the timer's tick.
inline bool serial_wait_goes_on(long long now, long long tickUs, serial_wait_t *wait) {
    if (now < wait->deadline) return true;
    const long long late = now - wait->deadline;
    long long timerUs = tickUs + kSerialLateWakeUs;
    if (wait->moved && timerUs < kSerialMaxTickUs) timerUs = kSerialMaxTickUs;
    if (late <= timerUs) return false;
    if (wait->stalledUs + late > kSerialMaxStallUs) return false;
    wait->stalledUs += late;
    wait->deadline = now + late - tickUs;
    wait->moved = true;
    return true;
}

// The timer's tick: how late a pause of pauseUs (the shortest the system
// offers) wakes while nothing holds the process up.  The first pause lines
// the process up with the tick; each of the next three then lasts a whole
// tick where timers fire on ticks, and hardly more than it asked elsewhere.
// Their median counts: a pause that woke late (the process not run at once)
// lasts longer and makes the next one shorter, and neither is the tick.  No
// more than kSerialMaxTickUs.  now() gives microseconds.
template <class Now, class Pause>
long long serial_measure_tick_us(Now now, Pause pause, long long pauseUs) {
    constexpr int kPauses = 3;
    long long late[kPauses];
    pause();
    for (int i = 0; i < kPauses; ++i) {
        const long long start = now();
        pause();
        late[i] = now() - start - pauseUs;
        for (int j = i; j > 0 && late[j] < late[j - 1]; --j) {
            const long long t = late[j];
            late[j] = late[j - 1];
            late[j - 1] = t;
        }
    }
    const long long tickUs = late[kPauses / 2];
    return tickUs < 0 ? 0 : tickUs > kSerialMaxTickUs ? kSerialMaxTickUs : tickUs;
}
