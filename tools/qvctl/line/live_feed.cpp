#include "line/live_feed.h"

#include <vector>

namespace qvctl {

LiveFeed::LiveFeed(WriteFn write, std::chrono::milliseconds period)
    : write_(std::move(write)), period_(period), thread_([this] { Loop(); }) {}

LiveFeed::~LiveFeed() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LiveFeed::Set(const records::LiveState& state) {
    std::lock_guard lock(mutex_);
    pending_[state.port] = state;
}

void LiveFeed::WritePending(std::unique_lock<std::mutex>& lock) {
    std::map<std::string, records::LiveState> batch;
    batch.swap(pending_);
    // Written without the lock: a slow store never holds up the jobs that set states.
    lock.unlock();
    for (const auto& [port, state] : batch) write_(state);
    lock.lock();
}

void LiveFeed::Loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, period_, [this] { return stop_; });
        WritePending(lock);
    }
    // The end may have been asked for while a write ran without the lock: what was set meanwhile
    // (a job's last state) is written too.
    WritePending(lock);
}

}  // namespace qvctl
