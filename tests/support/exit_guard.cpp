/*
 * Makes an exit() called while runGuarded is running fn jump back into runGuarded, which returns
 * that status; elsewhere the real exit runs.
 */
#include "exit_guard.h"

#include <csetjmp>

namespace {

std::jmp_buf exitJump;
bool armed = false;
int exitStatus = 0;

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (armed) {
        armed = false;
        exitStatus = status;
        std::longjmp(exitJump, 1);
    }
    __real_exit(status);
}

int runGuarded(void (*fn)(void *), void *arg) {
    if (setjmp(exitJump) != 0) return exitStatus;
    armed = true;
    fn(arg);
    armed = false;
    return -1;
}
