#include "orvixtool/devicelink/usb_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qvlib/util/clock.h"

namespace devod {

bool IsDatabaseFile(const std::vector<uint8_t>& file) {
    return file.size() > UsbWriter::kHeaderSize && file[0] == '$';
}

// Everything the write thread touches. The thread holds it through a shared pointer, so a thread
// that Join left behind still finds it whole after the writer and its page have gone.
// Publication: the plain fields are written by Start before the thread starts; from then on only
// the thread uses file, pipe and the functions, and frees them at its end.
// sent, abort and shutdown are atomics (release on store, acquire on load). ended and detached
// are guarded by mutex.
struct UsbWriter::State {
    // Declared first so that it goes last: it may hold the PipeBridge module the pipe came from.
    PresentFn present;
    NotifyFn notify;
    WriteFn write;
    UniquePipe pipe;
    std::vector<uint8_t> file;
    uint32_t body_length = 0;
    bool drain = false;  // confirm the end with DrainPipe
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> abort{false};
    std::atomic<bool> shutdown{false};

    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;     // the thread has done its work
    bool detached = false;  // Join gave up waiting for it
};

namespace {
std::atomic<int> g_detached_threads{0};
}  // namespace

UsbWriter::UsbWriter() : state_(std::make_shared<State>()) {}

UsbWriter::~UsbWriter() {
    Shutdown();
    Join();
}

uint32_t UsbWriter::BytesSent() const { return state_->sent.load(std::memory_order_acquire); }

uint32_t UsbWriter::BodyLength() const { return state_->body_length; }

void UsbWriter::Abort() { state_->abort.store(true, std::memory_order_release); }

void UsbWriter::Shutdown() {
    state_->shutdown.store(true, std::memory_order_release);
    Abort();
}

// The bound is real time, as util::Deadline's: it waits for a real thread blocked in the kernel.
// A test clock whose pauses cost nothing would leave behind a thread that was about to end.
bool UsbWriter::Join(uint32_t bound_ms) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->ended_changed.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                            [this] { return state_->ended; })) {
            state_->detached = true;
            g_detached_threads.fetch_add(1, std::memory_order_acq_rel);
            lock.unlock();
            thread_.detach();
            return false;
        }
    }
    thread_.join();
    return true;
}

int UsbWriter::DetachedThreads() { return g_detached_threads.load(std::memory_order_acquire); }

UsbWriter::Attempt UsbWriter::WritePipe(OsHandle pipe, const uint8_t* data, size_t size) {
    if (WriteFile(pipe, data, size)) return Attempt::kWritten;
    switch (errno) {
        case EPIPE:  // the device closed its end
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED:
        case ENODEV:  // the device vanished under the handle
        case ENXIO:
        case EBADF: return Attempt::kDeviceGone;
        default:  // busy or slow (a send time-out): worth another attempt
            return Attempt::kFailed;
    }
}

bool UsbWriter::Start(std::vector<uint8_t> file, UniquePipe pipe, NotifyFn notify, WriteFn write,
                      PresentFn present) {
    if (thread_.joinable() || file.size() <= kHeaderSize) return false;
    auto state = std::make_shared<State>();
    state->body_length = static_cast<uint32_t>(file.size() - kHeaderSize);
    state->file = std::move(file);
    state->pipe = std::move(pipe);
    state->notify = std::move(notify);
    state->drain = !write;
    state->write = write ? std::move(write) : WriteFn(&UsbWriter::WritePipe);
    state->present = std::move(present);
    state_ = state;
    try {
        thread_ = std::thread([state]() mutable {
            Run(*state);
            // What the functions hold (the page's channel, the PipeBridge module) goes with the
            // thread, not with the next Start.
            state->write = nullptr;
            state->notify = nullptr;
            state->present = nullptr;
            bool detached;
            {
                std::lock_guard lock(state->mutex);
                state->ended = true;
                detached = state->detached;
                state->ended_changed.notify_all();
            }
            // A thread left behind may hold the last reference: the pipe and the module go here.
            state.reset();
            if (detached) g_detached_threads.fetch_sub(1, std::memory_order_acq_rel);
        });
    } catch (const std::system_error&) {
        state->pipe.reset();
        std::vector<uint8_t>().swap(state->file);
        return false;
    }
    return true;
}

// One transfer with its retries: every attempt is followed by a 100 ms pause, a failed one also
// by `retry_pause_ms` before the next. False once kAttempts attempts in a row have failed, when
// the device has gone, or when the write is stopped.
bool UsbWriter::WriteWithRetries(State& state, const uint8_t* data, size_t size,
                                 uint32_t retry_pause_ms, bool check_abort) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (check_abort && state.abort.load(std::memory_order_acquire)) return false;
        if (state.shutdown.load(std::memory_order_acquire)) return false;
        if (attempt > 0) util::SleepMs(retry_pause_ms);
        Attempt outcome = state.write(state.pipe.get(), data, size);
        if (outcome == Attempt::kDeviceGone) return false;
        util::SleepMs(100);
        if (outcome == Attempt::kWritten) return true;
        if (state.present && (attempt + 1) % kProbeAfterFailures == 0 && !state.present()) {
            return false;
        }
    }
    return false;
}

void UsbWriter::Run(State& state) {
    bool ok = WriteWithRetries(state, state.file.data(), kOpeningSize, 5, false);
    while (ok && state.sent.load(std::memory_order_relaxed) < state.body_length) {
        uint32_t sent = state.sent.load(std::memory_order_relaxed);
        size_t block = std::min<size_t>(kBlockSize, state.body_length - sent);
        ok = WriteWithRetries(state, state.file.data() + kHeaderSize + sent, block, 1, true);
        if (ok) state.sent.store(sent + static_cast<uint32_t>(block), std::memory_order_release);
    }
    // A write taken by the bridge is not yet in the device: done only once it says so.
    if (ok && state.drain) ok = DrainPipe(state.pipe.get(), kDrainBoundMs);
    if (ok) {
        std::vector<uint8_t>().swap(state.file);
        state.pipe.reset();
        if (state.notify) state.notify(kMsgWriteFinished);
        return;
    }
    if (state.notify) state.notify(kMsgWriteFailed);
    std::vector<uint8_t>().swap(state.file);
    state.pipe.reset();
}

}  // namespace devod
