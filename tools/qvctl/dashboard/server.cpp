// The HTTP side of the dashboard on cpp-httplib. The library parses and answers requests; the
// connections are admitted and served by GuardedHttp below, which bounds what one client may
// hold: one request a connection, a deadline for the whole of it, a cap on connections. Requests
// share the one store connection through StoreGate, never waiting for it without bound.
#include "server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "page.h"
#include "views.h"

namespace dashboard {
namespace {

constexpr int kDefaultHours = 24;
constexpr int kMaxHours = 24 * 31;
constexpr int kDefaultFailures = 20;
constexpr int kMaxFailures = 500;

int64_t WallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One store connection for every request, opened for reading only. A Store serves one thread at
// a time, so each request holds the lock while it reads; a request that cannot have it within
// `wait` (another is stuck in the store) is answered "busy" rather than queued for ever. A
// connection that was lost (the server restarted) is dropped and opened again by the next
// request.
class StoreGate {
public:
    StoreGate(std::string url, std::chrono::milliseconds wait)
        : url_(std::move(url)), wait_(wait) {}

    // Opens the store now: the first open reports a bad address or an unreachable server.
    records::Status Open() {
        std::lock_guard<std::timed_mutex> lock(mutex_);
        return OpenLocked();
    }

    records::Result<json> With(const std::function<records::Result<json>(records::Store&)>& read) {
        std::unique_lock<std::timed_mutex> lock(mutex_, wait_);
        if (!lock.owns_lock()) {
            return records::Status::Error(records::Errc::kBusy,
                                          "another request is still reading the store");
        }
        if (!store_) {
            if (records::Status s = OpenLocked(); !s.ok()) return s;
        }
        auto result = read(*store_);
        if (result.status().code == records::Errc::kUnreachable) store_.reset();
        return result;
    }

private:
    records::Status OpenLocked() {
        // For reading, so that a read-only file or role serves; a store that is not there yet is
        // made as any command would make it, if it can be. One of an older version is refused.
        auto opened = records::Open(url_, records::Access::kRead);
        if (!opened.ok() && opened.status().code == records::Errc::kNotFound) {
            const records::Status why = opened.status();
            opened = records::Open(url_, records::Access::kWrite);
            if (!opened.ok()) {
                return records::Status::Error(opened.status().code,
                                              why.message + "; " + opened.status().message);
            }
        }
        if (!opened.ok()) return opened.status();
        store_ = std::move(opened.value());
        return records::Status::Ok();
    }

    const std::string url_;
    const std::chrono::milliseconds wait_;
    std::timed_mutex mutex_;
    std::unique_ptr<records::Store> store_;  // guarded by mutex_
};

// A connection's socket read and written against one deadline for the whole request: a client
// that sends a byte a second is cut off at the deadline, not served for ever.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int sock, std::chrono::steady_clock::time_point deadline)
        : sock_(sock), deadline_(deadline) {}

    bool is_readable() const override { return Wait(POLLIN); }
    bool is_writable() const override { return Wait(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (at_ == filled_) {
            ssize_t n = -1;
            do {
                if (!Wait(POLLIN)) return -1;
                n = ::recv(sock_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
            if (n <= 0) return n;
            at_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, filled_ - at_);
        std::memcpy(ptr, buffer_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // Never blocking in send: a client that does not read is held to the deadline too.
        for (;;) {
            if (!Wait(POLLOUT)) return -1;
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(::getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    bool Wait(short events) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{sock_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r == 0 || errno != EINTR) return false;
        }
    }
    template <class F>
    void Address(F get, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip.clear();
        port = 0;
        if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    const int sock_;
    const std::chrono::steady_clock::time_point deadline_;
    char buffer_[4096];
    size_t at_ = 0, filled_ = 0;
};

// httplib's server with connections admitted and served here. The library's accept loop hands
// each connection to its task queue, whose task calls process_and_close_socket: the queue below
// runs that task at once, on the accept loop, and the override only admits the socket (or refuses
// it with a 503 that cannot block) into this class's own pool of workers, which serve it.
class GuardedHttp : public httplib::Server {
public:
    explicit GuardedHttp(const ServerLimits& limits) : limits_(limits) {
        new_task_queue = [] { return new AdmitQueue; };
    }
    ~GuardedHttp() override { StopWorkers(); }

    // Cuts every connection and ends the workers; waits at most `wait` for those in a request.
    bool StopWorkers(std::chrono::milliseconds wait = std::chrono::hours(24 * 365)) {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int sock : active_) ::shutdown(sock, SHUT_RDWR);
        for (const auto& w : waiting_) ::close(w.sock);
        waiting_.clear();
        more_.notify_all();
        const bool ended = idle_.wait_for(lock, wait, [&] { return running_ == 0; });
        lock.unlock();
        if (!ended) return false;
        for (auto& t : workers_) {
            if (t.joinable()) t.join();
        }
        workers_.clear();
        return true;
    }

private:
    class AdmitQueue : public httplib::TaskQueue {
    public:
        void enqueue(std::function<void()> fn) override { fn(); }
        void shutdown() override {}
    };

    struct Waiting {
        int sock;
        std::string client;
    };

    static std::string ClientOf(int sock) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text,
                      sizeof text);
        } else if (a.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text,
                      sizeof text);
        }
        return text;
    }

    // Runs on the accept loop: must never block.
    bool process_and_close_socket(socket_t sock) override {
        const std::string client = ClientOf(sock);
        std::lock_guard<std::mutex> lock(mutex_);
        const int total = static_cast<int>(waiting_.size()) + running_;
        if (stopping_ || total >= limits_.max_connections ||
            per_client_[client] >= limits_.max_per_client) {
            static const char kBusy[] =
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n"
                "Retry-After: 1\r\n\r\n";
            [[maybe_unused]] const ssize_t n =
                ::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return true;
        }
        ++per_client_[client];
        waiting_.push_back({sock, client});
        while (static_cast<int>(workers_.size()) < limits_.workers) {
            workers_.emplace_back([this] { Work(); });
        }
        more_.notify_one();
        return true;
    }

    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            more_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) return;  // stopping
            const Waiting w = waiting_.front();
            waiting_.pop_front();
            ++running_;
            active_.insert(w.sock);
            lock.unlock();
            Serve(w.sock);
            lock.lock();
            active_.erase(w.sock);
            ::close(w.sock);
            if (--per_client_[w.client] == 0) per_client_.erase(w.client);
            --running_;
            idle_.notify_all();
        }
    }

    void Serve(int sock) {
        DeadlineStream stream(sock, std::chrono::steady_clock::now() + limits_.request_deadline);
        bool closed = false;
        process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
        ::shutdown(sock, SHUT_RDWR);
    }

    const ServerLimits limits_;
    std::mutex mutex_;
    std::condition_variable more_;  // a connection waits, or stopping_
    std::condition_variable idle_;  // running_ went down
    // All guarded by mutex_.
    std::deque<Waiting> waiting_;
    std::set<int> active_;
    std::map<std::string, int> per_client_;
    int running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// A query parameter as a whole number in min..max; `fallback` when absent.
std::optional<int64_t> IntParam(const httplib::Request& req, const char* name, int64_t fallback,
                                int64_t min, int64_t max, std::string* error) {
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max) {
        *error = std::string("parameter ") + name + " must be a whole number from " +
                 std::to_string(min) + " to " + std::to_string(max);
        return std::nullopt;
    }
    return value;
}

// A stored byte that is not UTF-8 is shown as U+FFFD: the answer never fails on it.
void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The host a Host header names, without its port and an IPv6 address's brackets, in lower case.
std::string HostOf(const std::string& header) {
    std::string host = header;
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        host = end == std::string::npos ? "" : host.substr(1, end - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

bool IsAddressLiteral(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

class HttpServer : public Server {
public:
    HttpServer(const ServerOptions& options, const ServerLimits& limits)
        : gate_(options.records_url, limits.store_wait),
          now_ms_(options.now_ms ? options.now_ms : std::function<int64_t()>(WallNowMs)),
          http_(limits) {
        allowed_hosts_ = {"localhost", HostOf("[" + options.listen.host + "]")};
        for (const auto& h : options.allowed_hosts) allowed_hosts_.insert(HostOf(h));
        http_.set_payload_max_length(limits.max_body);
        max_body_ = limits.max_body;
    }
    ~HttpServer() override { Stop(); }

    bool Begin(const ServerOptions& options, std::string* error) {
        if (records::Status s = gate_.Open(); !s.ok()) {
            *error = "cannot open the records store: " + s.message;
            return false;
        }
        Routes();
        // The library's default sets SO_REUSEPORT, with which a second server binds a port that
        // another already listens on and the two share its connections unnoticed. SO_REUSEADDR
        // alone still lets a restarted server take its port back at once.
        http_.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        const ListenAddress& at = options.listen;
        errno = 0;
        if (at.port == 0) {
            port_ = http_.bind_to_any_port(at.host);
        } else {
            port_ = http_.bind_to_port(at.host, at.port) ? at.port : -1;
        }
        if (port_ <= 0) {
            const std::string shown = at.host.find(':') != std::string::npos
                                          ? "[" + at.host + "]:" + std::to_string(at.port)
                                          : at.host + ":" + std::to_string(at.port);
            *error = "cannot listen on " + shown + ": " +
                     (errno != 0 ? std::string(std::strerror(errno))
                                 : std::string("no such address on this machine"));
            return false;
        }
        thread_ = std::thread([this] {
            http_.listen_after_bind();
            done_.store(true);
        });
        return true;
    }

    int port() const override { return port_; }

    void Stop() override { StopWithin(std::chrono::hours(24 * 365)); }

    // The library's stop() does nothing until its accept loop has begun, so a stop that comes
    // right after Start() would leave the loop running for ever: it is repeated until the loop
    // has ended. The accept loop never waits for a request (see GuardedHttp); the workers are cut
    // off and waited for, within `wait`.
    bool StopWithin(std::chrono::milliseconds wait) override {
        if (!thread_.joinable()) return http_.StopWorkers(wait);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!done_.load()) {
            http_.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
        return http_.StopWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(until - std::chrono::steady_clock::now(),
                     std::chrono::steady_clock::duration::zero())));
    }

private:
    using View = std::function<records::Result<json>(records::Store&)>;

    // A store error is told in general words: its message names the store's user, host and
    // database, which a page on the line's network need not know. The message goes to the log
    // (standard error), already without a password.
    void Serve(httplib::Response& res, const View& view) {
        auto result = gate_.With(view);
        if (result.ok()) return Reply(res, 200, result.value());
        const auto code = result.status().code;
        std::fprintf(stderr, "qvctl serve: %s\n", result.status().message.c_str());
        const char* what = code == records::Errc::kBusy ? "the records store is busy"
                           : code == records::Errc::kUnreachable
                               ? "the records store cannot be reached"
                               : "the records store cannot be read";
        Reply(res, 503, {{"error", std::string(what) + "; see the dashboard's log"}});
    }

    void Routes() {
        // Before any route: a page from elsewhere naming this machine by a name of its own (DNS
        // rebinding) is refused, and no part of an answer is sent by ranges.
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const std::string host = HostOf(req.get_header_value("Host"));
            if (host.empty() || (!IsAddressLiteral(host) && allowed_hosts_.count(host) == 0)) {
                Reply(res, 403,
                      {{"error", "the host \"" + host +
                                     "\" is not one this dashboard answers for (--allow-host)"}});
                return httplib::Server::HandlerResponse::Handled;
            }
            // Refused before the library reads (and throws away) a body that is too long.
            const std::string length = req.get_header_value("Content-Length");
            size_t announced = 0;
            const auto [end, ec] =
                std::from_chars(length.data(), length.data() + length.size(), announced);
            if (!length.empty() && (ec != std::errc() || end != length.data() + length.size() ||
                                    announced > max_body_)) {
                Reply(res, 413, {{"error", "the request's body is too long"}});
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.has_header("Range")) {
                res.status = 416;
                res.set_header("Accept-Ranges", "none");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http_.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(PageHtml(), "text/html; charset=utf-8");
        });
        http_.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            const int64_t now = now_ms_();
            Serve(res, [now](records::Store& store) { return StateView(store, now); });
        });
        http_.Get("/api/yield", [this](const httplib::Request& req, httplib::Response& res) {
            std::string error;
            const int64_t now = now_ms_();
            const auto hours = IntParam(req, "hours", kDefaultHours, 1, kMaxHours, &error);
            records::YieldQuery query;
            query.station = req.get_param_value("station");
            std::optional<int64_t> from, to;
            if (hours)
                from = IntParam(req, "from", WindowStart(now, static_cast<int>(*hours)), 0,
                                INT64_MAX, &error);
            if (from) to = IntParam(req, "to", (now / kHourMs + 1) * kHourMs, 0, INT64_MAX, &error);
            if (!to) return Reply(res, 400, {{"error", error}});
            query.from_ms = *from;
            query.to_ms = *to;
            Serve(res, [query](records::Store& store) { return YieldView(store, query); });
        });
        http_.Get("/api/failures", [this](const httplib::Request& req, httplib::Response& res) {
            std::string error;
            const auto limit = IntParam(req, "limit", kDefaultFailures, 1, kMaxFailures, &error);
            if (!limit) return Reply(res, 400, {{"error", error}});
            const std::string station = req.get_param_value("station");
            const int n = static_cast<int>(*limit);
            Serve(res,
                  [station, n](records::Store& store) { return FailuresView(store, station, n); });
        });
    }

    StoreGate gate_;
    const std::function<int64_t()> now_ms_;
    std::set<std::string> allowed_hosts_;  // written before the server starts, then only read
    size_t max_body_ = 0;                  // as allowed_hosts_
    GuardedHttp http_;
    int port_ = -1;
    std::thread thread_;             // runs the accept loop; joined by Stop()
    std::atomic<bool> done_{false};  // set by thread_ when the loop has ended
};

}  // namespace

std::unique_ptr<Server> Server::Start(const ServerOptions& options, std::string* error,
                                      const ServerLimits& limits) {
    auto server = std::make_unique<HttpServer>(options, limits);
    if (!server->Begin(options, error)) return nullptr;
    return server;
}

}  // namespace dashboard
