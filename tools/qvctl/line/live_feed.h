// The live state of a station's ports, written to the store at most once a second: jobs set the
// state of their port as often as they like (a cheap copy), and one thread writes what changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/records/types.h"

namespace qvctl {

class LiveFeed {
public:
    // `write` stores one port's state (StationStore::PublishLive); it runs on the feed's thread.
    using WriteFn = std::function<void(const records::LiveState&)>;
    explicit LiveFeed(WriteFn write, std::chrono::milliseconds period = std::chrono::seconds(1));
    // Writes what is still pending, then ends the thread.
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // The port's state now; the latest one set before the next write is the one written.
    void Set(const records::LiveState& state);

private:
    void Loop();
    void WritePending(std::unique_lock<std::mutex>& lock);

    const WriteFn write_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_: the states set since the last write, by port, and the end request.
    std::map<std::string, records::LiveState> pending_;
    bool stop_ = false;
    std::thread thread_;  // last: started once the rest is set up
};

}  // namespace qvctl
