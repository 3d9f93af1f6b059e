// A Windows host that returns from main with a command still running on COM3: qvlib.dll's
// teardown at the process's exit stops the session and the program ends cleanly (exit code 0,
// within the test's time-out) instead of hanging on a thread that is already gone.
#include <cstdio>

#include "qvlib/session/qvlib.h"

int main() {
    if (OpenDevice("Z31STD", 3) != 1 || ReqGetDeviceMode(3) != 1) {
        std::fprintf(stderr, "the session did not start\n");
        return 1;
    }
    return 0;
}
