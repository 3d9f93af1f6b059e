// DevodTool connected and idle on the real USB bridge: the program runs offscreen under
// z31usbemu (the emulated device under the real libusb), with the real libPipeBridge and private
// settings folders. Once its start-up connect has read the device's settings (the bridge keeps its
// claim, and the threads that serve the device's pipes, while the device stays connected), its CPU
// time (utime + stime of the DevodTool process) is measured over 10 s. Goal: under
// 1 % of one core.
//
// usage: bench_devod_idle_real [seconds]
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench/result.h"

namespace {

using namespace std::chrono_literals;
constexpr char kFigure[] = "DevodTool idle on the real USB bridge, CPU over 10 s";
constexpr char kGoal[] = "< 1 %";

// One control line to z31usbemu and its answer; empty when the socket cannot be reached.
std::string Control(const std::string& socket_path, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = line + "\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
        }
    }
    close(fd);
    return answer;
}

// The number after "name=" in a stats line, or -1.
long Stat(const std::string& stats, const std::string& name) {
    const std::size_t at = (" " + stats).find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::atol(stats.c_str() + at + name.size() + 1);
}

// Fields of /proc/PID/stat after the command name: state is field 3, ppid 4, utime 14, stime 15.
std::optional<std::istringstream> StatFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    return std::istringstream(text.substr(end + 2));
}

// The child process of `parent` (z31usbemu runs one: the program).
pid_t ChildOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        auto fields = StatFields(pid);
        if (!fields) continue;
        std::string state;
        pid_t ppid = 0;
        *fields >> state >> ppid;
        if (ppid == parent) return pid;
    }
    return -1;
}

// utime + stime of `pid` in clock ticks, or -1.
long CpuTicks(pid_t pid) {
    auto fields = StatFields(pid);
    if (!fields) return -1;
    std::string skip;
    for (int field = 3; field < 14; ++field) *fields >> skip;
    long utime = -1, stime = -1;
    *fields >> utime >> stime;
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

template <typename Condition>
bool Within(std::chrono::milliseconds bound, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

int Fail(pid_t emu, const std::string& home, const char* why) {
    std::fprintf(stderr, "%s\n", why);
    if (emu > 0) {
        kill(emu, SIGTERM);
        waitpid(emu, nullptr, 0);
    }
    std::filesystem::remove_all(home);
    bench::Result(kFigure, kGoal, false, "%s", why);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    char dir[] = "/tmp/bench-idle-real-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string home = dir;
    const std::string control = home + "/emu.sock";
    const std::string bridge_dir = std::filesystem::path(PIPEBRIDGE_LIBRARY).parent_path();

    const pid_t emu = fork();
    if (emu < 0) return Fail(-1, home, "cannot fork");
    if (emu == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        setenv("PIPEBRIDGE_DEVICE", "1209:0001", 1);  // the emulator's ids
        // The real bridge first, whatever else the library path names.
        const char* old = std::getenv("LD_LIBRARY_PATH");
        const std::string path = bridge_dir + (old && *old ? ":" + std::string(old) : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        execl(Z31USBEMU_PATH, Z31USBEMU_PATH, "--control", control.c_str(), "--", DEVODTOOL_PATH,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!Within(10s, [&] { return !Control(control, "stats").empty(); })) {
        return Fail(emu, home, "z31usbemu did not start");
    }
    pid_t program = -1;
    if (!Within(10s, [&] { return (program = ChildOf(emu)) > 0; })) {
        return Fail(emu, home, "DevodTool did not start");
    }
    // Connected: both reads of the start-up connect answered; the claim stays while connected.
    std::string stats;
    const bool connected = Within(30s, [&] {
        stats = Control(control, "stats");
        return Stat(stats, "out") >= 2 && Stat(stats, "claims") >= 1;
    });
    if (!connected) return Fail(emu, home, "DevodTool did not connect");
    std::this_thread::sleep_for(1s);  // the connect's last steps and its message box
    const std::string before_stats = Control(control, "stats");
    const long before = CpuTicks(program);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = CpuTicks(program);
    const std::string after_stats = Control(control, "stats");
    if (before < 0 || after < 0) return Fail(emu, home, "DevodTool ended while idle");
    const double used_s = static_cast<double>(after - before) / sysconf(_SC_CLK_TCK);
    const double percent = 100.0 * used_s / seconds;
    kill(emu, SIGTERM);
    waitpid(emu, nullptr, 0);
    std::filesystem::remove_all(home);
    std::printf(
        "DevodTool connected on the real USB bridge, idle for %d s: %.0f ms CPU, %.2f %% of one "
        "core (device before: %s; after: %s)\n",
        seconds, used_s * 1000.0, percent, before_stats.c_str(), after_stats.c_str());
    bench::Result(kFigure, kGoal, percent < 1.0, "%.2f %%", percent);
    return percent < 1.0 ? 0 : 1;
}
