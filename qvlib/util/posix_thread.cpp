#include <pthread.h>

#include <future>
#include <system_error>

#include "qvlib/util/thread.h"

namespace util {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

// A thread's end never waits for a lock that unloading holds (dlclose runs the library's
// destructors, and a thread's exit does not take the loader's lock), so joins stay joins.
void CThread::EndJoins(uint32_t) {}

bool CThread::HasThread() const { return thread_.joinable(); }

bool CThread::Start() {
    if (thread_.joinable()) {
        // A finished thread's handle is released before the new start; a running one is kept.
        if (!HasEnded()) return false;
        Join();
    }
    ended_.store(false, std::memory_order_relaxed);
    // The new thread waits for this promise, so that Run never starts before the handle and the
    // identifier are stored (the "created suspended, then resumed" start).
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    try {
        thread_ = std::thread([this, resumed] {
            resumed.wait();
            Body();
        });
    } catch (const std::system_error&) {
        return false;
    }
    id_ = static_cast<uint64_t>(thread_.native_handle());
    resume.set_value();
    return true;
}

uint32_t CThread::Join() {
    if (!thread_.joinable()) return 0;
    thread_.join();
    id_ = 0;
    return exit_code_;
}

}  // namespace util
