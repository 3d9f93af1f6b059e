// The emulated device node, made so that the host's poll() says when there is a URB to reap.
//
// libusb polls a usbfs descriptor for POLLOUT and then reaps until EAGAIN. umockdev's node is a
// plain file, which always polls ready, so libusb's event thread would spin through
// REAPURBNDELAY round trips to the handler for as long as the device is open. The node is a FIFO
// instead, kept full by the emulator (which holds its own descriptor on it): a full pipe polls
// without POLLOUT. Open() empties it, so every descriptor on the node polls writable; Close()
// fills it again. libusb never reads or writes the node, so the bytes are never seen.
#pragma once

#include <string>

namespace z31sim::usbemu {

class PollGate {
public:
    // Makes the FIFO at `path` (its folders too; a file there is replaced) and fills it. Throws
    // std::runtime_error when it cannot.
    explicit PollGate(std::string path);
    // Closes the emulator's descriptor and removes the node if it is still there.
    ~PollGate();
    PollGate(const PollGate&) = delete;
    PollGate& operator=(const PollGate&) = delete;

    void Open();
    void Close();
    // The node goes (a host descriptor on it stays valid); the gate keeps working for those.
    void Unlink();

private:
    std::string path_;
    int fd_ = -1;
    bool open_ = false;
    bool linked_ = true;
};

}  // namespace z31sim::usbemu
