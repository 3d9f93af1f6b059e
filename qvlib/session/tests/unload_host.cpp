// A host that returns from main while a command is still running on a session: an erase pauses on
// the session thread for seconds, and the library's own teardown at exit has to close the port and
// end that thread before anything the thread uses goes away. The test passes when the program
// exits cleanly (status 0, no sanitizer report, no "pure virtual method called").
//
// The port is a pseudo-terminal nobody answers, linked as com1 in a temporary port folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "qvlib/session/qvlib.h"

int main() {
    char dir[] = "/tmp/qvunload-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 10;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 11;
    const std::string link = std::string(dir) + "/com1";
    if (symlink(ptsname(master), link.c_str()) != 0) return 12;
    setenv("QVLIB_PORT_DIR", dir, 1);

    if (OpenDevice("Z40PRO", 1) != 1) return 13;
    if (ReqEraseAll(1) != 1) return 14;
    // The erase sends its command, pauses 100 ms, sends "y" and pauses 500 ms and then 1000 ms:
    // return while it is inside the 500 ms pause, so that its next step comes during the teardown.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove_all(dir);
    std::puts("returning from main with the erase running");
    return 0;
}
