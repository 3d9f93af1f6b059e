// The HTTP side of the dashboard on cpp-httplib. Requests run on the library's worker threads;
// they share the one store connection through StoreGate.
#include "server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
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

// One store connection for every request. A Store serves one thread at a time, so each request
// holds the lock while it reads. A connection that was lost (the server restarted) is dropped
// and opened again by the next request.
class StoreGate {
public:
    explicit StoreGate(std::string url) : url_(std::move(url)) {}

    // Opens the store now: the first open reports a bad address or an unreachable server.
    records::Status Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return OpenLocked();
    }

    records::Result<json> With(const std::function<records::Result<json>(records::Store&)>& read) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!store_) {
            if (records::Status s = OpenLocked(); !s.ok()) return s;
        }
        auto result = read(*store_);
        if (result.status().code == records::Errc::kUnreachable) store_.reset();
        return result;
    }

private:
    records::Status OpenLocked() {
        auto opened = records::Open(url_);
        if (!opened.ok()) return opened.status();
        store_ = std::move(opened.value());
        return records::Status::Ok();
    }

    const std::string url_;
    std::mutex mutex_;
    std::unique_ptr<records::Store> store_;  // guarded by mutex_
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

void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

class HttpServer : public Server {
public:
    HttpServer(const ServerOptions& options)
        : gate_(options.records_url),
          now_ms_(options.now_ms ? options.now_ms : std::function<int64_t()>(WallNowMs)) {}
    ~HttpServer() override { Stop(); }

    bool Begin(const ServerOptions& options, std::string* error) {
        if (records::Status s = gate_.Open(); !s.ok()) {
            *error = "cannot open the records store: " + s.message;
            return false;
        }
        Routes();
        // Short keep-alive and read times: Stop() waits for every open connection.
        http_.set_keep_alive_timeout(1);
        http_.set_read_timeout(2, 0);
        http_.set_write_timeout(2, 0);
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

    // The library's stop() does nothing until its accept loop has begun, so a Stop() that comes
    // right after Start() would leave the loop running for ever: it is repeated until the loop
    // has ended.
    void Stop() override {
        if (!thread_.joinable()) return;
        while (!done_.load()) {
            http_.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
    }

private:
    using View = std::function<records::Result<json>(records::Store&)>;

    void Serve(httplib::Response& res, const View& view) {
        auto result = gate_.With(view);
        if (result.ok()) return Reply(res, 200, result.value());
        const auto code = result.status().code;
        Reply(res, code == records::Errc::kBadInput ? 400 : 503,
              {{"error", result.status().message}});
    }

    void Routes() {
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
    httplib::Server http_;
    int port_ = -1;
    std::thread thread_;             // runs the accept loop; joined by Stop()
    std::atomic<bool> done_{false};  // set by thread_ when the loop has ended
};

}  // namespace

std::unique_ptr<Server> Server::Start(const ServerOptions& options, std::string* error) {
    auto server = std::make_unique<HttpServer>(options);
    if (!server->Begin(options, error)) return nullptr;
    return server;
}

}  // namespace dashboard
