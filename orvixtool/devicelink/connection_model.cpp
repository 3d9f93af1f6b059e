/*
 * Stores the connection state and link for the pages and tells every listener after each change of
 * state or busy flag. AnnounceConnected hands the reads-done callback to the connected handler, or
 * reports success itself.
 */
#include "orvixtool/devicelink/connection_model.h"

#include "orvixtool/devicelink/device_link.h"

namespace devod {

void ConnectionModel::SetLink(IDeviceLink* link) {
    link_ = link;
    // The kind and port are copied once when the link is set and are not read from the link again.
    kind_ = link != nullptr ? link->Kind() : kNoConnection;
    port_ = link != nullptr ? link->Port() : 0;
}

bool ConnectionModel::DeviceWriting() const { return link_ != nullptr && link_->Writing(); }

void ConnectionModel::SetState(ConnectionState state) {
    state_ = state;
    Notify();
}

void ConnectionModel::Disconnect() {
    // The link is cleared before SetState, so listeners already see no link and kind 0.
    SetLink(nullptr);
    busy_ = false;
    SetState(ConnectionState::Disconnected);
}

void ConnectionModel::SetBusy(bool busy) {
    busy_ = busy;
    Notify();
}

void ConnectionModel::AnnounceConnected(ReadsDone done) {
    if (on_connected_) {
        on_connected_(std::move(done));
    } else if (done) {
        // With no handler, nothing reads, so the empty problem reports success.
        done("");
    }
}

void ConnectionModel::Notify() {
    // A listener may add none; copying keeps the walk safe if one ever does.
    const std::vector<Listener> listeners = listeners_;
    for (const Listener& listener : listeners) listener(*this);
}

}  // namespace devod
