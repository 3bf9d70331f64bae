// The timer slack of a Linux thread, inherited by threads it starts.
#include <sys/prctl.h>

#include "timer_slack.h"

void timer_slack_minimise() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }
