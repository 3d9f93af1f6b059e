// Choosing the back end from the store's address.
#include <cstdlib>
#include <regex>

#include "common/records/schema.h"
#include "common/records/sql_store.h"
#include "common/records/store.h"

namespace records {
namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The address as messages may show it: a password in the user part or the query is masked.
std::string Redacted(const std::string& url) {
    static const std::regex user_password(R"(^([a-z]+://[^:/@]*):[^@/]*@)");
    static const std::regex query_password(R"(([?&]password=)[^&]*)");
    std::string out = std::regex_replace(url, user_password, "$1:***@");
    return std::regex_replace(out, query_password, "$1***");
}

Result<std::unique_ptr<Store>> Opened(Result<std::unique_ptr<internal::Connection>> c,
                                      const std::string& name) {
    if (!c.ok()) return c.status();
    auto version = internal::UpgradeSchema(*c.value());
    if (!version.ok()) {
        Status s = version.status();
        // The connection's own messages name the store already.
        if (s.code == Errc::kTooNew) s.message = name + ": " + s.message;
        return s;
    }
    return std::unique_ptr<Store>(new internal::SqlStore(std::move(c.value()), name));
}

}  // namespace

std::string DefaultUrl() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        base = ".";
    }
    return "sqlite:" + base + "/qvctl/records.db";
}

Result<std::unique_ptr<Store>> Open(const std::string& given, CallBounds bounds) {
    const std::string url = given.empty() ? DefaultUrl() : given;
    if (StartsWith(url, "sqlite:")) {
        const std::string path = url.substr(7);
        if (path.empty()) return Status::Error(Errc::kBadUrl, "\"sqlite:\" names no file");
        return Opened(internal::OpenSqlite(path), url);
    }
    if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://")) {
        const std::string name = Redacted(url);
        return Opened(internal::OpenPostgres(url, name, bounds), name);
    }
    return Status::Error(Errc::kBadUrl, "\"" + Redacted(url) +
                                            "\" is not a store address: use sqlite:PATH or "
                                            "postgresql://...");
}

}  // namespace records
