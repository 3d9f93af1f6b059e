#include "qvlib/session/device_table.h"

namespace qv {

DeviceTable::~DeviceTable() { CloseAll(); }

CQv* DeviceTable::Find(int port) const {
    return IsValidPort(port) ? sessions_[port].get() : nullptr;
}

bool DeviceTable::Open(const char* model_name, int port) {
    if (!IsValidPort(port)) return false;
    auto record = [&](int cause) { open_errors_[port].store(cause, std::memory_order_relaxed); };
    if (sessions_[port]) {
        record(kOpenAlreadyOpen);
        return false;
    }
    auto session = std::make_unique<CQv>();
    if (!session->Open(models_, model_name, port)) {
        record(session->OpenError());
        return false;
    }
    sessions_[port] = std::move(session);
    record(0);
    return true;
}

int DeviceTable::OpenError(int port) const {
    return IsValidPort(port) ? open_errors_[port].load(std::memory_order_relaxed) : 0;
}

bool DeviceTable::Close(int port) {
    if (!IsValidPort(port) || !sessions_[port]) return false;
    if (sessions_[port]->Stop()) {
        sessions_[port].reset();
    } else {
        // An unload gave up on its thread, which still uses the session: it is never freed.
        (void)sessions_[port].release();
    }
    return true;
}

void DeviceTable::CloseAll() {
    // Every port closes and every thread is told to end first, so that they end together and an
    // unload's bound covers them all, not each in turn.
    for (auto& session : sessions_) {
        if (session) session->BeginStop();
    }
    for (int port = 1; port <= kPortCount; ++port) Close(port);
}

}  // namespace qv
