#include "sim/usbemu/poll_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace z31sim::usbemu {
namespace {

std::runtime_error Failure(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

PollGate::PollGate(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0666) != 0) throw Failure("cannot make the FIFO", path_);
    // O_RDWR: opening a FIFO this way never waits for a peer, and keeps the pipe alive.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        ::unlink(path_.c_str());
        throw Failure("cannot open the FIFO", path_);
    }
    open_ = true;
    Close();
}

PollGate::~PollGate() {
    if (fd_ >= 0) ::close(fd_);
    Unlink();
}

void PollGate::Open() {
    if (open_) return;
    char sink[4096];
    while (::read(fd_, sink, sizeof sink) > 0) {
    }
    open_ = true;
}

void PollGate::Close() {
    if (!open_) return;
    static const char kFill[4096] = {};
    while (::write(fd_, kFill, sizeof kFill) > 0) {
    }
    // The last partial page: POLLOUT needs PIPE_BUF bytes of room, so top it up byte by byte.
    while (::write(fd_, kFill, 1) > 0) {
    }
    open_ = false;
}

void PollGate::Unlink() {
    if (!linked_) return;
    ::unlink(path_.c_str());
    linked_ = false;
}

}  // namespace z31sim::usbemu
