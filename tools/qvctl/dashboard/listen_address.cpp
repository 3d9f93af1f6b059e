/*
 * Splits the text after --listen at its last colon into host and port, strips the brackets from an
 * IPv6 host, and refuses an empty host, a host with spaces or control characters, and a port that
 * is not 0 to 65535. Each refusal returns nullopt and leaves the reason in error. Splitting at the
 * last colon is what lets "[::1]:8080" give host "::1". At most five digits are accepted, so stoi
 * cannot overflow, and "65536" is caught by the final check.
 */
#include "listen_address.h"

#include <cctype>

namespace dashboard {

std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string* error) {
    const auto fail = [&](const std::string& why) -> std::optional<ListenAddress> {
        *error = "--listen \"" + text + "\": " + why;
        return std::nullopt;
    };
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return fail("give HOST:PORT, for example 127.0.0.1:8080");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return fail("an IPv6 address ends with ']'");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return fail("write an IPv6 address in brackets: [::1]:8080");
    }
    if (host.empty()) return fail("no host; 0.0.0.0 listens on every address");
    for (unsigned char c : host) {
        if (c <= ' ' || c >= 0x7f) return fail("the host holds a space or control character");
    }
    if (port.empty() || port.size() > 5) return fail("the port is a number 0 to 65535");
    for (unsigned char c : port) {
        if (!std::isdigit(c)) return fail("the port is a number 0 to 65535");
    }
    const int number = std::stoi(port);
    if (number > 65535) return fail("the port is a number 0 to 65535");
    return ListenAddress{host, number};
}

}  // namespace dashboard
