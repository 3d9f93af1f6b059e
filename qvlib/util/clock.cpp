#include "qvlib/util/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "qvlib/serial/win_codes.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace util {
namespace {

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The real time needs no object: nothing here has a destructor, so a session thread that still
// pauses or reads the time while the process runs its exit handlers, before the library's
// teardown has ended that thread, finds everything intact.
uint64_t RealNowMs() { return static_cast<uint64_t>(MonotonicNs() / 1000000); }

void RealSleepMs(uint32_t ms) {
#ifdef _WIN32
    // The system's own sleep: the C++ library's goes through the POSIX-thread layer, which gives
    // every thread that sleeps a record of its own with two handles, freed only when the thread
    // ends while the library is loaded; a session thread that ends after an unload would leave
    // them behind.
    ::Sleep(ms);
#else
    if (ms == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
#endif
}

// The installed test clock, or null for the real time; stored with release, loaded with acquire,
// so a thread that sees a clock also sees it constructed.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

uint64_t NowMs() {
    Clock* installed = g_clock.load(std::memory_order_acquire);
    return installed != nullptr ? installed->NowMs() : RealNowMs();
}

void SleepMs(uint32_t ms) {
    Clock* installed = g_clock.load(std::memory_order_acquire);
    if (installed != nullptr) {
        installed->SleepMs(ms);
    } else {
        RealSleepMs(ms);
    }
}

void InstallClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

Deadline::Deadline(uint32_t timeout_ms)
    : infinite_(timeout_ms == serial::kInfinite),
      end_ns_(MonotonicNs() + static_cast<int64_t>(timeout_ms) * 1000000) {}

bool Deadline::Expired() const { return !infinite_ && MonotonicNs() >= end_ns_; }

int Deadline::PollTimeout() const {
    if (infinite_) return -1;
    int64_t left = end_ns_ - MonotonicNs();
    if (left <= 0) return 0;
    return static_cast<int>((left + 999999) / 1000000);
}

}  // namespace util
