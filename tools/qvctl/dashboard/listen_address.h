// The address a server listens on, as typed after --listen: "HOST:PORT", "[IPv6]:PORT". Port 0
// asks the system for a free port (tests use it).
#pragma once

#include <optional>
#include <string>

namespace dashboard {

struct ListenAddress {
    std::string host;  // without the brackets of an IPv6 address
    int port = 0;
};

// The address, or nullopt with the reason in `error`.
std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string* error);

}  // namespace dashboard
