// The interrupt module for the fuzz targets: an interrupt from the user that
// comes after a scripted number of serial operations, so that it can fall
// between any two calls of a run.
#include "interrupt.h"
#include "serial_fake.h"

namespace {

long countdown = -1;  // operations until the interrupt; -1: none comes
bool raised = false;

}  // namespace

void fake_interrupt_after(long operations) {
    countdown = operations;
    raised = operations == 0;
}

void fake_interrupt_tick() {
    if (countdown > 0 && --countdown == 0) raised = true;
}

bool fake_interrupt_raised() { return raised; }

void interrupt_install(const char *) {}

void interrupt_set_last_words(void (*)()) {}

int interrupt_pending() { return raised ? 1 : 0; }

const char *interrupt_name() { return "SIGINT"; }

int interrupt_exit_status() { return 130; }
