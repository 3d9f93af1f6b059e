/*
 * Times one database write through a PipeBridge pipe, from just before UsbWriter starts its thread
 * to the first message its callback reports. The main thread waits on a condition variable for
 * that message and joins the writer. It then checks the device's stream against the expected
 * bytes. It prints the ratio of the paced minimum time to the measured time and records it with
 * Result.
 */
#include "bench/usb_write_rate.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/result.h"
#include "orvixtool/devicelink/pipe_bridge.h"
#include "orvixtool/devicelink/usb_writer.h"

namespace bench {

std::size_t BodyFromArgs(int argc, char** argv) {
    // atoi gives 0 for a non-number and max lifts it to 1, so "abc" means 1 KiB; with no argument
    // the body is 1024 KiB, 1048576 bytes.
    return (argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024) * std::size_t{1024};
}

int MeasureUsbWrite(const UsbWriteRun& run) {
    using Clock = std::chrono::steady_clock;
    char goal[32];
    std::snprintf(goal, sizeof goal, ">= %.2f", run.goal);
    std::vector<uint8_t> file(devod::UsbWriter::kHeaderSize + run.body);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + i / 251);
    file[0] = '$';
    // The device should get only the first kOpeningSize bytes of the header and then the whole
    // body, so header bytes from kOpeningSize up to kHeaderSize are left out of the expected
    // stream.
    std::vector<uint8_t> expected(file.begin(), file.begin() + devod::UsbWriter::kOpeningSize);
    expected.insert(expected.end(), file.begin() + devod::UsbWriter::kHeaderSize, file.end());

    devod::PipeBridge::SetLibraryPath(run.bridge_library);
    devod::PipeBridge bridge;
    devod::UniquePipe pipe(bridge.OpenFile(devod::kPipeOut));
    if (!bridge.IsLoaded() || !pipe) {
        std::fprintf(stderr, "cannot open PIPE00 through %s\n", run.bridge_library.c_str());
        Result(run.figure_name, goal, false, "no device");
        return 1;
    }
    std::mutex mutex;
    std::condition_variable ended;
    unsigned message = 0;
    Clock::time_point end;
    devod::UsbWriter writer;
    const Clock::time_point start = Clock::now();
    if (!writer.Start(std::move(file), std::move(pipe), [&](unsigned m) {
            std::lock_guard lock(mutex);
            end = Clock::now();
            message = m;
            ended.notify_all();
        })) {
        std::fprintf(stderr, "the write thread did not start\n");
        Result(run.figure_name, goal, false, "no write thread");
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        // The predicate covers a callback that runs before the wait starts and spurious wakeups;
        // message 0 means nothing has been reported yet.
        ended.wait(lock, [&] { return message != 0; });
    }
    writer.Join();
    const bool whole = run.received.wait_for(expected.size(), std::chrono::seconds(5)) &&
                       run.received.bytes() == expected;
    const double seconds = std::chrono::duration<double>(end - start).count();
    // Ten blocks a second: a 1048576-byte body with 2048-byte blocks is 512 blocks, 51.2 s; a
    // measured 51.7 s gives a ratio of 0.990.
    const double limit_s = static_cast<double>(run.body) / (devod::UsbWriter::kBlockSize * 10.0);
    const double ratio = limit_s / seconds;
    const bool written = message == devod::kMsgWriteFinished && whole;
    std::printf(
        "usb database write of %zu body bytes through %s: %.2f s (the pace allows %.2f s): %.4f "
        "of the pacing limit, stream %s\n",
        run.body, run.bridge_library.c_str(), seconds, limit_s, ratio,
        whole ? "received whole" : "NOT received whole");
    const bool pass = written && ratio >= run.goal;
    Result(run.figure_name, goal, pass, "%.3f%s", ratio, written ? "" : " (write failed)");
    return pass ? 0 : 1;
}

}  // namespace bench
