// z31usbemu with a real command: a separate process's libusb reaches the handler in z31usbemu,
// and the command's exit code comes back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int code = -1;
    std::string output;
};

// Runs the command through the shell with stderr merged into the output. code stays -1 when popen
// fails or the shell did not exit normally.
Outcome RunShell(const std::string& command) {
    Outcome run;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return run;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) run.output += buf;
    const int status = pclose(p);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Both paths come from macros given at build time.
const std::string kEmu = Z31USBEMU_PATH;
const std::string kProbe = PROBE_PATH;

TEST(ProgramTest, AChildProcessFindsTheDeviceAndGetsTheSettingsRecord) {
    // The settings given on the command line must come back through the probe's separate libusb.
    const Outcome run = RunShell(kEmu + " --settings 0a0b0c0d0e0f -- " + kProbe + " 1209 0001");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(run.output, "64:0a0b0c0d0e0f\n");
}

// 128+15 is main's encoding of SIGTERM, 127 is the child's exit when execvp fails, and 2 is a
// usage error from option parsing.
TEST(ProgramTest, TheCommandsExitCodeAndSignalComeBack) {
    const struct {
        std::string args;
        int code;
    } cases[] = {
        {"--id 1234:5678 -- " + kProbe + " 1209 0001", 3},  // another id: not found
        {"--unplugged -- " + kProbe + " 1209 0001", 3},
        {"-- sh -c 'exit 7'", 7},
        {"-- sh -c 'kill -TERM $$'", 128 + 15},
        {"-- /nonexistent/command", 127},
        {"--id 12345678 -- true", 2},  // bad option: usage error, nothing run
        {"", 2},                       // no command
    };
    for (const auto& c : cases) {
        const Outcome run = RunShell(kEmu + " " + c.args);
        EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.output;
    }
}

TEST(ProgramTest, ControlLinesOnStandardInputAreAnswered) {
    // The command sleeps so the emulator stays up while it answers all three lines. The command
    // itself gets /dev/null as its standard input.
    const Outcome run = RunShell("printf 'stats\\nunplug\\nstats\\n' | " + kEmu +
                                 " --control - -- sh -c 'sleep 1'");
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.output.find("plugged=1"), std::string::npos) << run.output;
    // The unplug answer "ok" must come directly before the second stats line.
    EXPECT_NE(run.output.find("ok\nplugged=0"), std::string::npos) << run.output;
}

}  // namespace
