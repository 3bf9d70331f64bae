// How late the system may wake the program from a timed wait.
#pragma once

// Asks for wake-ups as close to their time as the system gives them.  Called
// once, where the program starts: the serial link's time-outs and 1 ms pauses
// are exact to a fraction of a millisecond, and the default slack of a Linux
// thread (50 us per wait) would stretch every one of them.
void timer_slack_minimise();
