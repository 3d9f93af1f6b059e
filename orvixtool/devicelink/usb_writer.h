// The database write to the device: a worker thread that streams a database file into the pipe
// "PIPE00" — first the file's 20-byte opening message, then the body from offset 1024 in blocks
// of at most 2048 bytes, each write followed by a 100 ms pause and retried on failure — and tells
// the page how it ended through a synchronous call (0x2402 finished, 0x2403 failed).
//
// The retries are for a device that is slow to take a block. A device that has gone (the pipe
// reports that its other end closed or the device vanished, or open_dev no longer finds it, asked
// after every kProbeAfterFailures failed attempts in a row) ends the write at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "orvixtool/devicelink/pipe_bridge.h"

namespace devod {

enum WriteMessage : unsigned { kMsgWriteFinished = 0x2402, kMsgWriteFailed = 0x2403 };

// Whether a file can be written to the device: a body after the 1024-byte header, and the header
// starting with '$'.
bool IsDatabaseFile(const std::vector<uint8_t>& file);

class UsbWriter {
public:
    static constexpr size_t kHeaderSize = 1024;
    static constexpr size_t kOpeningSize = 20;
    static constexpr size_t kBlockSize = 2048;
    static constexpr int kAttempts = 3002;  // the first attempt and 3001 retries
    // About one second of failed attempts (each takes at least 101 ms) before open_dev is asked.
    static constexpr int kProbeAfterFailures = 10;
    // How long Join waits for the thread by default. A stopped thread ends within one attempt
    // (a send time-out and a 100 ms pause), unless the pipe's write never times out.
    static constexpr uint32_t kJoinBoundMs = 2000;
    // After the last block, how long the bridge may take to confirm that the device took it all
    // (a device busy storing may hold back the last blocks for seconds; the bridge gives up on
    // one that takes nothing for 5 s).
    static constexpr int kDrainBoundMs = 8000;

    enum class Attempt { kWritten, kFailed, kDeviceGone };
    // How a write attempt is made; the pipe's WriteFile unless a test replaces it.
    using WriteFn = std::function<Attempt(OsHandle, const uint8_t*, size_t)>;
    // Whether the device is still attached (open_dev); nothing means "assume it is". The thread
    // owns it: whatever it holds (the PipeBridge module) lives as long as the thread needs it.
    using PresentFn = std::function<bool()>;
    // Delivers 0x2402 or 0x2403 to the page and returns once the page has handled it.
    using NotifyFn = std::function<void(unsigned message)>;

    UsbWriter();
    // Stops a running thread at its next attempt and joins it within kJoinBoundMs (see Join).
    ~UsbWriter();
    UsbWriter(const UsbWriter&) = delete;
    UsbWriter& operator=(const UsbWriter&) = delete;

    // Takes the whole file and the open pipe; the thread frees the one and closes the other.
    // With the pipe's own write (no `write` given) the write counts as done only once the bridge
    // confirms that the device took every byte (DrainPipe); a replaced write answers for itself.
    // False when a thread could not be started (the pipe is then closed here).
    bool Start(std::vector<uint8_t> file, UniquePipe pipe, NotifyFn notify, WriteFn write = nullptr,
               PresentFn present = nullptr);
    // The pipe's write, with a failure that means the device has gone told apart.
    static Attempt WritePipe(OsHandle pipe, const uint8_t* data, size_t size);
    uint32_t BytesSent() const;
    uint32_t BodyLength() const;
    // The page's abort flag: the thread fails before its next body block.
    void Abort();
    // Also ends the opening message's retries: for a window that goes away.
    void Shutdown();
    bool Running() const { return thread_.joinable(); }
    // Waits up to `bound_ms` of real time for the thread to end. A thread still inside a write
    // then (a pipe whose write never times out) is detached: it ends on its own when the write
    // returns, on the state it shares with this object, and its notify is called as usual (the
    // caller closes whatever that reaches first). True when no thread is left behind.
    bool Join(uint32_t bound_ms = kJoinBoundMs);
    // Write threads that Join left behind and that have not ended yet, in the whole program.
    static int DetachedThreads();

private:
    struct State;
    static void Run(State& state);
    static bool WriteWithRetries(State& state, const uint8_t* data, size_t size,
                                 uint32_t retry_pause_ms, bool check_abort);

    // Replaced by each Start; the thread holds it too.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace devod
