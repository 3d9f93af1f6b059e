// The table of open sessions by port number, with the model table, and why the last open of each
// port failed. The library's one table lives as long as the library is loaded; unloading closes
// every open port before anything else is destroyed (library_state.cpp).
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "qvlib/session/model_table.h"
#include "qvlib/session/qv.h"

namespace qv {

constexpr int kPortCount = 256;

inline bool IsValidPort(int port) { return static_cast<unsigned>(port) - 1u < kPortCount; }

// Which thread may touch what: entry N of `sessions_` and `open_errors_` belongs to the caller
// thread that drives port N (Open, Close and Find of that port come from one thread at a time),
// so threads of different ports never share an entry; the session's own thread touches only its
// session's fields (qv.h). The model table is shared by every caller thread and the finder's
// thread and guards itself with its lock.
class DeviceTable {
public:
    DeviceTable() = default;
    ~DeviceTable();
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    // The session of a valid port, or null.
    CQv* Find(int port) const;
    bool Open(const char* model_name, int port);
    bool Close(int port);
    void CloseAll();
    // Why the last Open of the port failed (CQv::OpenError, or kOpenAlreadyOpen); 0 after a
    // success, before any open and for an invalid port.
    int OpenError(int port) const;

    ModelTable& Models() { return models_; }

private:
    // Declaration order is destruction order in reverse: the sessions go first, the models last.
    ModelTable models_;
    std::array<std::unique_ptr<CQv>, kPortCount + 1> sessions_;  // entry 0 never used
    // Written by Open, read by OpenError. Atomic (relaxed: each value stands alone) so that a host
    // asking from another thread than the one that opened reads a whole value.
    std::array<std::atomic<int>, kPortCount + 1> open_errors_{};
};

// The library's one table (library_state.cpp).
DeviceTable& Devices();

// How long an unload of the library waits, in all, for the threads of its sessions and its
// search to leave the library's code.
constexpr uint32_t kUnloadBoundMs = 1500;

// For an unload under the platform's loader lock (FreeLibrary on Windows), before the library's
// destructors run: from now on no thread is joined, only seen to leave the library's code within
// kUnloadBoundMs (util::CThread::EndJoins); then every port is closed. The destructors that
// follow end the device search the same way.
void PrepareUnload();

}  // namespace qv
