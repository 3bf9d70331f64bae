// Preloaded into a program (LD_PRELOAD) to give it the timer of a system
// that ticks every COARSE_TIMER_TICK_US microseconds: Windows at its default
// resolution, or a kernel without high-resolution timers.  A timed wait ends
// on the first tick at or after its due time, the ticks counted from zero on
// the wait's clock; a descriptor that becomes ready, or a signal, still ends
// it at once.  A wait for no time at all returns at once, as it does there.
// Without the variable (or with 0) every call is passed on unchanged.  With
// COARSE_TIMER_FINE_PAUSES=1 only the waits for a descriptor are rounded: a
// pause keeps its time, so that what the ticks do to waits for the line is
// seen apart from what they do to pauses.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr long long kNsPerSecond = 1000000000LL;

long long tickNs() {
    static const long long tick = [] {
        const char *s = std::getenv("COARSE_TIMER_TICK_US");
        const long long us = s != nullptr ? std::atoll(s) : 0;
        return us > 0 ? us * 1000 : 0LL;
    }();
    return tick;
}

bool finePauses() {
    static const bool fine = [] {
        const char *s = std::getenv("COARSE_TIMER_FINE_PAUSES");
        return s != nullptr && std::atoi(s) == 1;
    }();
    return fine;
}

long long toNs(const timespec &t) { return static_cast<long long>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

timespec fromNs(long long ns) {
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

long long nowNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return toNs(t);
}

long long onTick(long long ns) {
    const long long tick = tickNs();
    return (ns + tick - 1) / tick * tick;
}

// A wait of `ns` from now on `clock`, made to last until the next tick.
timespec ticked(clockid_t clock, long long ns) {
    if (tickNs() == 0 || ns <= 0) return fromNs(ns);
    const long long now = nowNs(clock);
    return fromNs(onTick(now + ns) - now);
}

template <class F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask) {
    using Fn = int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *);
    static const Fn real = next<Fn>("ppoll");
    if (timeout == nullptr || (n == 0 && finePauses())) return real(fds, n, timeout, mask);
    const timespec t = ticked(CLOCK_MONOTONIC, toNs(*timeout));
    return real(fds, n, &t, mask);
}

int poll(pollfd *fds, nfds_t n, int ms) {
    using Fn = int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *);
    static const Fn real = next<Fn>("ppoll");
    if (ms < 0) return real(fds, n, nullptr, nullptr);
    if (n == 0 && finePauses()) {
        const timespec t = fromNs(static_cast<long long>(ms) * 1000000);
        return real(fds, n, &t, nullptr);
    }
    const timespec t = ticked(CLOCK_MONOTONIC, static_cast<long long>(ms) * 1000000);
    return real(fds, n, &t, nullptr);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem) {
    using Fn = int (*)(clockid_t, int, const timespec *, timespec *);
    static const Fn real = next<Fn>("clock_nanosleep");
    if (tickNs() == 0 || finePauses()) return real(clock, flags, req, rem);
    if (flags & TIMER_ABSTIME) {
        const timespec t = fromNs(onTick(toNs(*req)));
        return real(clock, flags, &t, rem);
    }
    const timespec t = ticked(clock, toNs(*req));
    return real(clock, flags, &t, rem);
}

int nanosleep(const timespec *req, timespec *rem) {
    const int r = clock_nanosleep(CLOCK_MONOTONIC, 0, req, rem);
    if (r == 0) return 0;
    errno = r;
    return -1;
}

}  // extern "C"
