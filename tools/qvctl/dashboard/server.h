// The line's dashboard over HTTP: the page at "/", and the same as JSON at /api/state,
// /api/yield and /api/failures, read from one records store.
//
//   std::string error;
//   auto server = dashboard::Server::Start({{"127.0.0.1", 8080}, "sqlite:/var/lib/line.db"}, &error);
//   if (!server) fail(error);
//   ...                  // requests are served on the server's own threads
//   server->Stop();      // returns once no request runs any more
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "listen_address.h"

namespace dashboard {

struct ServerOptions {
    ListenAddress listen;
    std::string records_url;
    // Wall-clock milliseconds since the epoch: "now" for the live view and the yield window.
    std::function<int64_t()> now_ms;
    // Host names the page may be asked for besides the listen address, "localhost" and address
    // literals (--allow-host): a request naming another host is refused, so that a page from
    // elsewhere cannot reach the dashboard through a name it points at this machine.
    std::vector<std::string> allowed_hosts;
};

// How much one client may ask of the server. A connection is served one request, which must
// arrive and be answered within `request_deadline` however slowly its bytes come; at most
// `max_connections` are served or wait at once, `max_per_client` of them from one address, and
// more are answered 503 at once.
struct ServerLimits {
    std::chrono::milliseconds request_deadline{5000};
    int workers = 8;
    int max_connections = 64;
    int max_per_client = 16;
    size_t max_body = 16 * 1024;
    std::chrono::milliseconds store_wait{1000};  // for the store another request is reading
};

class Server {
public:
    // Opens the store and binds the address; nullptr with the reason in `error` when either
    // fails. The server answers from then on, until Stop().
    static std::unique_ptr<Server> Start(const ServerOptions& options, std::string* error,
                                         const ServerLimits& limits = {});
    virtual ~Server() = default;

    // The port bound (the one the system chose for port 0).
    virtual int port() const = 0;
    // Stops listening and waits for the requests in progress; doing it again does nothing.
    virtual void Stop() = 0;
    // Stops listening, cuts the connections in progress, and waits at most `wait` for their
    // requests to end. False when one has not (it is stuck in the store): the server must then
    // not be destroyed, and the process ends without it.
    virtual bool StopWithin(std::chrono::milliseconds wait) = 0;
};

}  // namespace dashboard
