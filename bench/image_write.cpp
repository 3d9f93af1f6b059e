// A 1 MiB image write at 115200 baud on the simulator, which takes the bytes in at the line speed
// (run as its own process, so that this process's CPU time is the host's alone). Reports:
// - the share of the line rate: the time the blocks' bytes take on the wire alone (4096 x 10 bits
//   a block at 115200 baud) divided by the time they took, measured from the end of the first
//   block to the end of the last by the progress position (goal: at least 0.97). The device's
//   100 ms read of a block overlaps the next block's time on the wire, so 1.0 is the real limit;
//   the sum of wire time and read, which the stream beats, is printed for comparison only;
// - the host's CPU time during the write divided by its wall time (goal: under 0.02).
//
// usage: bench_image_write [KiB]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/result.h"
#include "qvlib/session/qvlib.h"
#include "sim/z31sim.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The simulator in a child process; stopped with the object.
class SimProcess {
public:
    explicit SimProcess(const std::string& dir) {
        pid_ = fork();
        if (pid_ == 0) {
            execl(Z31SIM_PATH, "z31sim", "--port-dir", dir.c_str(), "--port", "1", "--nmea-baud",
                  "115200", "--command-baud", "115200", "--mode", "download", "--pacing", "on",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const int kib = argc > 1 ? std::max(8, std::atoi(argv[1])) : 1024;
    const uint32_t size = static_cast<uint32_t>(kib) * 1024;
    const uint32_t blocks = (size + 4095) / 4096;
    z31sim::PortDir dir;
    setenv("QVLIB_PORT_DIR", dir.path().c_str(), 1);
    std::string image_path = dir.path() + "/image.bin";
    {
        std::string bytes(size, '\0');
        for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 4096));
        std::ofstream(image_path, std::ios::binary) << bytes;
    }
    SimProcess sim(dir.path());
    struct stat info {};
    for (int i = 0; i < 500 && stat((dir.path() + "/com1").c_str(), &info) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!sim.Started() || OpenDevice("Z40PRO", 1) != 1) {
        std::fprintf(stderr, "cannot start or open the simulated device\n");
        return 1;
    }

    double cpu_start = CpuSeconds();
    Clock::time_point start = Clock::now(), first_block{}, last_block{};
    if (ReqWriteDB(1, image_path.c_str()) != 1) return 1;
    while (GetQueryState(1) != 2) {
        uint32_t pos = static_cast<uint32_t>(GetQueryProgressPos(1));
        if (first_block == Clock::time_point{} && pos >= 4096) first_block = Clock::now();
        if (last_block == Clock::time_point{} && pos >= size) last_block = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Clock::time_point end = Clock::now();
    double cpu = CpuSeconds() - cpu_start;
    int result = GetQueryResult(1);
    CloseDevice(1);
    unlink(image_path.c_str());
    if (result != 1 || first_block == Clock::time_point{} || last_block == Clock::time_point{}) {
        std::fprintf(stderr, "the write failed (result %d)\n", result);
        return 1;
    }

    // The line's limit: every byte of blocks 2..n on the wire, start and stop bits included.
    const double wire = (blocks - 1) * 4096.0 * 10.0 / 115200.0;
    // Wire time plus the device's 100 ms read a block, had the stream not overlapped them.
    const double unoverlapped = (blocks - 1) * (4096.0 * 10.0 / 115200.0 + 0.1);
    double measured = Seconds(last_block - first_block);
    double line_share = wire / measured;
    double wall = Seconds(end - start);
    double cpu_share = cpu / wall;
    std::printf(
        "image write of %u bytes at 115200 baud: %.2f s in all, blocks 2-%u in %.2f s "
        "(wire alone %.2f s; wire and reads one after the other %.2f s)\n",
        size, wall, blocks, measured, wire, unoverlapped);
    std::printf("share of the line rate: %.3f (goal >= 0.97): %s\n", line_share,
                line_share >= 0.97 ? "met" : "NOT met");
    std::printf("host CPU time / wall time: %.4f (goal < 0.02): %s\n", cpu_share,
                cpu_share < 0.02 ? "met" : "NOT met");
    bench::Result("serial image write: share of the line rate", ">= 0.97", line_share >= 0.97,
                  "%.3f", line_share);
    bench::Result("serial image write: CPU / wall", "< 0.02", cpu_share < 0.02, "%.4f", cpu_share);
    return line_share >= 0.97 && cpu_share < 0.02 ? 0 : 1;
}
