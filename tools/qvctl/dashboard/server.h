// The line's dashboard over HTTP: the page at "/", and the same as JSON at /api/state,
// /api/yield and /api/failures, read from one records store.
//
//   std::string error;
//   auto server = dashboard::Server::Start({{"127.0.0.1", 8080}, "sqlite:/var/lib/line.db"}, &error);
//   if (!server) fail(error);
//   ...                  // requests are served on the server's own threads
//   server->Stop();      // returns once no request runs any more
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "listen_address.h"

namespace dashboard {

struct ServerOptions {
    ListenAddress listen;
    std::string records_url;
    // Wall-clock milliseconds since the epoch: "now" for the live view and the yield window.
    std::function<int64_t()> now_ms;
};

class Server {
public:
    // Opens the store and binds the address; nullptr with the reason in `error` when either
    // fails. The server answers from then on, until Stop().
    static std::unique_ptr<Server> Start(const ServerOptions& options, std::string* error);
    virtual ~Server() = default;

    // The port bound (the one the system chose for port 0).
    virtual int port() const = 0;
    // Stops listening and waits for the requests in progress; doing it again does nothing.
    virtual void Stop() = 0;
};

}  // namespace dashboard
