// Keeping a store's password out of what people see. A records address may carry a password in
// its user part ("postgresql://qv:PASSWORD@db/line") or in a parameter ("?password=...",
// "?sslpassword=..."), and libpq's own messages about an address echo parts of it: a token it
// could not decode, or the whole address. Every message made from the address, or from libpq
// while it connects, passes through RedactMessage before it is shown, logged or served.
#pragma once

#include <string>
#include <vector>

namespace records {

// The address with every password masked as "***": the user part's password, and the value of
// every parameter whose name holds "pass" in any case (also percent-encoded). Addresses of any
// scheme and case are masked alike, also ones that cannot be parsed.
std::string RedactUrl(const std::string& url);

// The secrets `url` holds, as written and percent-decoded: what RedactMessage removes.
std::vector<std::string> UrlSecrets(const std::string& url);

// `message` with `url` shown as RedactUrl shows it and every secret of `url` masked.
std::string RedactMessage(const std::string& message, const std::string& url);

}  // namespace records
