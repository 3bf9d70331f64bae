// Windows has no timer slack: what stretches its waits is the timer's
// resolution, raised while a port is open (serial_io_win32.cpp).
#include "timer_slack.h"

void timer_slack_minimise() {}
