#include "common/records/redact.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace records {
namespace {

constexpr const char* kMask = "***";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoded as far as it can be: a malformed escape is kept as written.
std::string Decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool NamesAPassword(const std::string& key) {
    return Lower(Decoded(key)).find("pass") != std::string::npos;
}

// Where the parts of an address are: [begin, end) of the user part's password, and the start of
// the parameters. Found by the characters alone, so that an address libpq refuses is masked too.
struct Parts {
    size_t password_begin = std::string::npos, password_end = std::string::npos;
    size_t query = std::string::npos;
};

Parts Split(const std::string& url) {
    Parts p;
    const size_t scheme_end = url.find("://");
    const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    p.query = url.find('?', authority);
    const size_t authority_end = p.query == std::string::npos ? url.size() : p.query;
    // The last '@' before the parameters ends the user part: a password may hold '@' or '/'.
    const size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (scheme_end != std::string::npos && at != std::string::npos && at >= authority) {
        const size_t colon = url.find(':', authority);
        if (colon != std::string::npos && colon < at) {
            p.password_begin = colon + 1;
            p.password_end = at;
        }
    }
    return p;
}

// Calls `on(value_begin, value_end)` for each parameter that names a password.
template <class F>
void ForEachPasswordParameter(const std::string& url, size_t query, F on) {
    if (query == std::string::npos) return;
    size_t at = query + 1;
    while (at <= url.size()) {
        size_t end = url.find('&', at);
        if (end == std::string::npos) end = url.size();
        const size_t eq = url.find('=', at);
        if (eq != std::string::npos && eq < end && NamesAPassword(url.substr(at, eq - at))) {
            on(eq + 1, end);
        }
        at = end + 1;
    }
}

}  // namespace

std::string RedactUrl(const std::string& url) {
    const Parts p = Split(url);
    std::vector<std::pair<size_t, size_t>> spans;
    if (p.password_begin != std::string::npos) spans.emplace_back(p.password_begin, p.password_end);
    ForEachPasswordParameter(url, p.query,
                             [&](size_t begin, size_t end) { spans.emplace_back(begin, end); });
    std::string out;
    size_t at = 0;
    for (const auto& [begin, end] : spans) {  // in order of position
        out += url.substr(at, begin - at);
        out += kMask;
        at = end;
    }
    return out + url.substr(at);
}

std::vector<std::string> UrlSecrets(const std::string& url) {
    const Parts p = Split(url);
    std::vector<std::string> secrets;
    const auto keep = [&](const std::string& s) {
        if (!s.empty() && std::find(secrets.begin(), secrets.end(), s) == secrets.end()) {
            secrets.push_back(s);
        }
    };
    const auto add = [&](size_t begin, size_t end) {
        const std::string raw = url.substr(begin, end - begin);
        for (const std::string& s : {raw, Decoded(raw)}) {
            keep(s);
            // A password holding '/' or '@' is cut there by libpq's parser, which then shows its
            // pieces as a host, a port or a database name: those are masked too (a piece of one
            // or two characters would mask half the message and tells little).
            size_t from = 0;
            for (size_t to = 0; to <= s.size(); ++to) {
                if (to == s.size() || std::strchr("/@:?#&,=", s[to]) != nullptr) {
                    if (to - from >= 3 && to - from < s.size()) keep(s.substr(from, to - from));
                    from = to + 1;
                }
            }
        }
    };
    if (p.password_begin != std::string::npos) add(p.password_begin, p.password_end);
    ForEachPasswordParameter(url, p.query, add);
    // The longest first, so that a secret inside another is not masked half.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

std::string RedactMessage(const std::string& message, const std::string& url) {
    std::string out = message;
    const std::string shown = RedactUrl(url);
    if (!url.empty() && shown != url) {
        for (size_t at = out.find(url); at != std::string::npos; at = out.find(url, at)) {
            out.replace(at, url.size(), shown);
            at += shown.size();
        }
    }
    for (const std::string& secret : UrlSecrets(url)) {
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
            out.replace(at, secret.size(), kMask);
            at += std::string(kMask).size();
        }
    }
    return out;
}

}  // namespace records
