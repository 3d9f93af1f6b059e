// Serves control lines (control.h) on standard input or a Unix stream socket, on a thread of its
// own, until stopped.
#pragma once

#include <string>
#include <thread>

#include "sim/usbemu/usb_emulator.h"

namespace z31sim::usbemu {

class ControlServer {
public:
    // `where` is "-" for standard input or a socket path (a stale socket there is replaced, any
    // other file is left alone). Throws std::runtime_error when the socket cannot be made.
    ControlServer(UsbEmulator& emu, const std::string& where);
    // Stops the thread, closes the connections and removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    void Serve();
    // Answers the lines of `fd` until it ends or the server stops; false when stopped.
    bool ServeLines(int in, int out);

    UsbEmulator& emu_;
    std::string path_;  // empty for standard input
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};  // written once to stop the thread
    std::thread thread_;
};

}  // namespace z31sim::usbemu
