// How the write of a database file into the device runs on one kind of link.
#pragma once

#include <functional>
#include <string>

namespace devod {

// How the write of a confirmed file runs on one kind of link. It shows the Updating state while
// it runs and the outcome afterwards, and then calls its end handler once per write it started.
class IDatabaseWrite {
public:
    virtual ~IDatabaseWrite() = default;
    // True when the write has started; false when it could not (its own messages shown).
    virtual bool Start(const std::string& path) = 0;
    // A page timer that belongs to the write; false for a timer it does not know.
    virtual bool OnTimer(unsigned id) = 0;
    virtual bool Running() const = 0;
    // Stops a running write now and waits for it, a bounded time (the window is closing). An end
    // that is known but not yet told is told now; otherwise no end handler runs.
    virtual void Stop() = 0;
    // Who is told, on the page's thread, whether each started write got into the device.
    virtual void SetEndHandler(std::function<void(bool written)> on_end) = 0;
};

}  // namespace devod
