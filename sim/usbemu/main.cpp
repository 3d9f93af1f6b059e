// z31usbemu: runs a command against the emulated device, the way umockdev-run does: the testbed
// and the usbfs handler live in this process, the command reaches them through umockdev's
// preload library and the testbed folder.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "sim/usb/options.h"
#include "sim/usbemu/child_env.h"
#include "sim/usbemu/control_server.h"
#include "sim/usbemu/run_options.h"
#include "sim/usbemu/usb_emulator.h"

namespace {

using namespace z31sim::usbemu;

// Starts `command` with the emulator's environment and the signal mask it had before `blocked`;
// standard input from /dev/null when the control lines take it. Returns the pid or -1.
pid_t Spawn(const RunOptions& opts, const UsbEmulator& emu, const sigset_t& old_mask) {
    const char* existing = std::getenv("LD_PRELOAD");
    const std::string preload =
        PreloadList(existing ? existing : "", SanitizerRuntimeNeededBy(opts.command[0]));
    std::vector<char*> argv;
    for (const std::string& a : opts.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls would be strictly allowed after fork in a threaded
    // process; setenv is used anyway before exec, as posix_spawn cannot set a variable alone.
    setenv("UMOCKDEV_DIR", emu.RootDir().c_str(), 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    if (opts.control == "-") {
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "z31usbemu: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions opts;
    if (const auto code = ParseRunOptions({argv + 1, argv + argc}, &opts)) return *code;

    // The signals are taken by sigwait below only: blocked before any thread starts (threads
    // inherit the mask), unblocked again in the child.
    sigset_t wait_set, old_mask;
    sigemptyset(&wait_set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        signal(sig, SIG_DFL);
        sigaddset(&wait_set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &wait_set, &old_mask);

    try {
        UsbEmulator emu(opts.emulator);
        if (opts.settings) emu.SetSettingsRecord(*opts.settings);
        if (opts.speeds) emu.SetUserSpeeds(*opts.speeds);
        if (opts.demo_points > 0) emu.SetUserPoints(z31sim::usb::DemoUserPoints(opts.demo_points));
        std::unique_ptr<ControlServer> control;
        if (!opts.control.empty()) control = std::make_unique<ControlServer>(emu, opts.control);

        const pid_t child = Spawn(opts, emu, old_mask);
        if (child < 0) {
            std::fprintf(stderr, "z31usbemu: cannot fork: %s\n", std::strerror(errno));
            return 1;
        }
        for (;;) {
            int sig = 0;
            sigwait(&wait_set, &sig);
            if (sig != SIGCHLD) {
                kill(child, sig);  // the command decides; we end with it
                continue;
            }
            int status = 0;
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done != child) continue;
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return WEXITSTATUS(status);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "z31usbemu: %s\n", e.what());
        return 1;
    }
}
