// Choosing the back end from the store's address.
#include <cctype>
#include <cstdlib>

#include "common/records/redact.h"
#include "common/records/schema.h"
#include "common/records/sql_store.h"
#include "common/records/store.h"

namespace records {
namespace {

// rfind from position 0 matches only at the start, case-sensitively.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The prefix must be given in lower case, since only the characters of `s` are lowered: "FILE:x"
// matches "file:".
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // The cast to unsigned char keeps tolower away from negative char values, which it does
        // not accept.
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

// Every message of a connection passes through RedactMessage: libpq's own messages may echo
// parts of the address, a password among them.
class RedactingConnection : public internal::Connection {
public:
    // The full address is kept only to be masked out of the messages of failing calls.
    RedactingConnection(std::unique_ptr<Connection> c, std::string url)
        : c_(std::move(c)), url_(std::move(url)) {}

    Status Exec(const std::string& sql, const std::vector<internal::Value>& params,
                std::vector<internal::Row>* rows, int64_t* changed) override {
        return Masked(c_->Exec(sql, params, rows, changed));
    }
    Status ExecScript(const std::string& sql) override { return Masked(c_->ExecScript(sql)); }
    Status BeginWrite() override { return Masked(c_->BeginWrite()); }
    Status BeginSchemaChange() override { return Masked(c_->BeginSchemaChange()); }
    Status Commit() override { return Masked(c_->Commit()); }
    // Rollback gives no status, so there is nothing to mask.
    void Rollback() override { c_->Rollback(); }
    const char* LockRowsSuffix() const override { return c_->LockRowsSuffix(); }
    const char* ServerIdentityQuery() const override { return c_->ServerIdentityQuery(); }

private:
    // A status that is ok passes unchanged; only an error's message is masked.
    Status Masked(Status s) const {
        if (!s.ok()) s.message = RedactMessage(s.message, url_);
        return s;
    }
    std::unique_ptr<Connection> c_;
    const std::string url_;
};

// Every store goes through UpgradeSchema before a SqlStore is made over the connection, with the
// reader flag set for Access::kRead. A connection that failed to open returns its status as it is.
Result<std::unique_ptr<Store>> Opened(Result<std::unique_ptr<internal::Connection>> c,
                                      const std::string& name, Access access) {
    if (!c.ok()) return c.status();
    auto version = internal::UpgradeSchema(*c.value(), 0, access == Access::kRead);
    if (!version.ok()) {
        Status s = version.status();
        // The connection's own messages name the store already.
        if (s.code == Errc::kTooNew || s.code == Errc::kDamaged)
            s.message = name + ": " + s.message;
        return s;
    }
    // The connection's ownership moves into the SqlStore.
    return std::unique_ptr<Store>(new internal::SqlStore(std::move(c.value()), name));
}

Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url, Access access,
                                            CallBounds bounds) {
    // The redacted address names the store in every message and becomes the store's name.
    const std::string name = RedactUrl(url);
    auto c = internal::OpenPostgres(url, name, bounds);
    if (!c.ok()) {
        Status s = c.status();
        // These messages come before any wrapping, so they are masked here with the full address.
        s.message = RedactMessage(s.message, url);
        return s;
    }
    // From here on every failing call on the connection is masked by the wrapper.
    std::unique_ptr<internal::Connection> conn =
        std::make_unique<RedactingConnection>(std::move(c.value()), url);
    // A reader's session cannot write, whatever its role may do.
    if (access == Access::kRead) {
        // The setting is sent through the wrapper, so its own error is masked too; it holds for
        // the whole session, so every later transaction starts read-only.
        if (Status s = conn->ExecScript("SET default_transaction_read_only = on"); !s.ok()) {
            return s;
        }
    }
    return Opened(std::move(conn), name, access);
}

}  // namespace

// XDG_DATA_HOME counts only if it starts with '/'; otherwise HOME is used, and else the current
// directory. With HOME=/h and no XDG_DATA_HOME the address is
// "sqlite:/h/.local/share/qvctl/records.db".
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

Result<std::unique_ptr<Store>> Open(const std::string& given, Access access, CallBounds bounds) {
    const std::string url = given.empty() ? DefaultUrl() : given;
    if (StartsWith(url, "sqlite:")) {
        // 7 is the length of "sqlite:": "sqlite:/tmp/r.db" gives "/tmp/r.db", and a bare "sqlite:"
        // gives an empty path, which is refused.
        const std::string path = url.substr(7);
        if (path.empty()) return Status::Error(Errc::kBadUrl, "\"sqlite:\" names no file");
        // SQLite reads a name starting with "file:" as a URI whose parameters change how the
        // file is opened (mode=memory, immutable=1, vfs=...): a store is a plain path.
        if (StartsWithNoCase(path, "file:")) {
            return Status::Error(Errc::kBadUrl, "\"" + url +
                                                    "\": SQLite's URI form is not taken; give "
                                                    "sqlite:PATH with a plain path");
        }
        // A SQLite store is named by its address unchanged, since only the PostgreSQL branch
        // redacts its address.
        return Opened(internal::OpenSqlite(path, access == Access::kRead), url, access);
    }
    // libpq knows its schemes in lower case only; "POSTGRESQL://..." is refused below, masked.
    if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://")) {
        return OpenPostgres(url, access, bounds);
    }
    return Status::Error(Errc::kBadUrl, "\"" + RedactUrl(url) +
                                            "\" is not a store address: use sqlite:PATH or "
                                            "postgresql://...");
}

}  // namespace records
