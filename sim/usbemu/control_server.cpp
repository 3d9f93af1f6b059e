/*
 * Answers control lines on a thread of its own and writes each answer back where its line came
 * from. Lines come either from standard input or from connections accepted one at a time on a Unix
 * stream socket. The constructor makes the stop pipe and, for a path, the listening socket before
 * it starts the thread. The destructor writes one byte to the stop pipe, which every poll in Serve
 * and ServeLines watches, and joins the thread. Only then does it close the descriptors and remove
 * the socket file.
 */
#include "sim/usbemu/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/usbemu/control.h"

namespace z31sim::usbemu {
namespace {

constexpr std::size_t kMaxLine = 4096;

// Loops until everything is sent. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE. Standard output need not be a socket, so ENOTSOCK switches to write. Any other failure
// drops the rest of the answer.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ControlServer::ControlServer(UsbEmulator& emu, const std::string& where) : emu_(emu) {
    // Made first because both serving loops poll it, even when reading standard input.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    if (where != "-") {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (where.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
        // The size check above leaves room for the terminating zero copied here.
        std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
        struct stat st {};
        // Only a socket left at the path is removed. Any other file stays, and bind then fails
        // with an error.
        if (::lstat(where.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(where.c_str());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            ::listen(listen_fd_, 4) != 0) {
            // errno is saved before close can change it.
            const std::string why = std::strerror(errno);
            if (listen_fd_ >= 0) ::close(listen_fd_);
            ::close(stop_pipe_[0]);
            ::close(stop_pipe_[1]);
            throw std::runtime_error("cannot listen on " + where + ": " + why);
        }
        path_ = where;
    }
    thread_ = std::thread([this] { Serve(); });
}

ControlServer::~ControlServer() {
    const char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    // Joined before the descriptors it polls are closed.
    thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void ControlServer::Serve() {
    if (listen_fd_ < 0) {
        ServeLines(STDIN_FILENO, STDOUT_FILENO);
        return;
    }
    for (;;) {
        pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        // A poll error other than EINTR ends the thread.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // The stop pipe is checked first, so stopping wins over a waiting connection.
        if (fds[0].revents != 0) return;
        if (fds[1].revents == 0) continue;
        const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // ServeLines returns false only when stopped. A client hanging up sends the loop back to
        // accepting.
        const bool go_on = ServeLines(conn, conn);
        ::close(conn);
        if (!go_on) return;
    }
}

bool ControlServer::ServeLines(int in, int out) {
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {in, POLLIN, 0}};
        // Here a poll error ends only this input, not the server.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return true;
        if (fds[0].revents != 0) return false;
        if (fds[1].revents == 0) continue;
        char buf[512];
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // For standard input, end of file also ends Serve and the thread, so no commands are read
        // after that.
        if (n <= 0) return true;  // end of this input
        pending.append(buf, static_cast<std::size_t>(n));
        // Each complete line is answered in order, and empty lines get no answer. A partial line
        // waits in pending for more bytes.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty()) WriteAll(out, ControlCommand(emu_, line) + "\n");
        }
        // Checked after complete lines are taken out, so only an unfinished line over 4096 bytes
        // is dropped. Its remainder is answered as a line of its own once its newline arrives.
        if (pending.size() > kMaxLine) {  // not a control line: drop it rather than grow
            WriteAll(out, "error: line too long\n");
            pending.clear();
        }
    }
}

}  // namespace z31sim::usbemu
