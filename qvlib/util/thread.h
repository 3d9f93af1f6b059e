// Runs an object's Run operation on a thread of its own and collects its exit code.
#pragma once

#include <atomic>
#include <cstdint>

#ifndef _WIN32
#include <thread>
#endif

namespace util {

// The calling thread's identifier, as ThreadId reports it.
uint64_t CurrentThreadId();

class CThread {
public:
    CThread() = default;
    // Joins the thread when one is held, so the object never dies under its running thread. A
    // derived class whose Run uses its own members must stop and join in its own destructor.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts Run on a new thread. The thread only enters Run once the handle and identifier are
    // stored. False when the thread cannot be created or the previous one is still running.
    bool Start();
    // Waits for the thread to end and returns Run's value; 0 when no thread is held. Once joins
    // are ended (EndJoins), it waits only until the thread has left the library's code, and at
    // most until the deadline; a thread still running then stays held (HasThread), and its
    // object must not be destroyed.
    uint32_t Join();

    bool HasThread() const;
    bool HasEnded() const { return ended_.load(std::memory_order_acquire); }
    uint64_t ThreadId() const { return id_; }

    // For a library's unload under the platform's loader lock (DllMain's detach on Windows),
    // where a thread cannot end until the unload is over: from now on Join does not wait for a
    // thread's end but for the thread to have left the library's code, and gives up `ms` from
    // now. Not undone: the library is going away.
    static void EndJoins(uint32_t ms);

protected:
    virtual uint32_t Run() = 0;

private:
    // Run, then the exit code and ended_; on the thread.
    uint32_t Body();

#ifdef _WIN32
    static unsigned long __stdcall Entry(void* self);
    void* handle_ = nullptr;  // the thread's handle; written and read by the owner's thread only
    // Set by the thread as its very last store, after which it runs no code of this library but
    // the return from Entry. Release by the thread, acquire by Join.
    std::atomic<bool> left_{false};
#else
    std::thread thread_;
#endif
    uint64_t id_ = 0;
    std::atomic<bool> ended_{false};
    uint32_t exit_code_ = 0;  // written by the thread before ended_ is set, read after join
};

}  // namespace util
