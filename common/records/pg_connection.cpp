// The PostgreSQL back end over libpq's asynchronous calls. Many stations share one server: writers
// serialise on row locks (a pool's counter row, a block's number rows) rather than on the whole
// database. Every call is bounded on this side, whatever the server does: a connect to each host,
// every statement and every COMMIT is waited for with poll() up to its bound, and a connection
// past its bound is dropped, never cancelled. The server bounds its side too: a lock wait, a
// statement left running, and a transaction left idle by a station that froze inside it.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/records/connection.h"

namespace records::internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr unsigned kInt8Oid = 20;
constexpr unsigned kTextOid = 25;
// Any fixed number: the key of the advisory lock that keeps schema upgrades to one process.
constexpr const char* kSchemaLockKey = "7218400319";

// `?` placeholders to PostgreSQL's `$1`, `$2`, ... (outside quoted literals).
std::string Numbered(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) {
            out += '$' + std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

Errc CodeOf(const char* sqlstate) {
    if (!sqlstate) return Errc::kFailed;
    const std::string s = sqlstate;
    if (s == "23505") return Errc::kConflict;  // unique
    if (s == "55P03" || s == "40001" || s == "40P01" || s == "57014") return Errc::kBusy;
    if (s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0) return Errc::kUnreachable;  // gone
    return Errc::kFailed;
}

std::string Trimmed(const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// Milliseconds left until `deadline`, for poll(): never negative.
int MsLeft(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 60000)));
}

// Waits until the connection's socket is ready for `events` or the deadline passes; false then.
bool WaitSocket(PGconn* conn, short events, SteadyClock::time_point deadline) {
    for (;;) {
        pollfd p{PQsocket(conn), events, 0};
        if (p.fd < 0) return true;  // libpq reports the broken connection itself
        const int n = poll(&p, 1, MsLeft(deadline));
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && SteadyClock::now() >= deadline) return false;
    }
}

std::string Seconds(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

// Commas apart, as libpq lists several hosts or ports.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        out.push_back(list.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

// One connection attempt to one host, bounded by `bound` from its start to the end of the
// server's start-up answer: libpq's asynchronous connect, waited on with poll(). `overrides`
// follow the URI and replace what it gives (the host tried now).
PGconn* ConnectOnce(const std::string& uri,
                    const std::vector<std::pair<std::string, std::string>>& overrides,
                    std::chrono::milliseconds bound, std::string* why) {
    // Defaults first: what the URI sets itself overrides them.
    std::vector<std::string> keys = {"keepalives",       "keepalives_idle",  "keepalives_interval",
                                     "keepalives_count", "tcp_user_timeout", "dbname"};
    std::vector<std::string> values = {"1", "10", "5", "3", "20000", uri};
    for (const auto& [k, v] : overrides) {
        keys.push_back(k);
        values.push_back(v);
    }
    std::vector<const char*> k, v;
    for (size_t i = 0; i < keys.size(); ++i) {
        k.push_back(keys[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* conn = PQconnectStartParams(k.data(), v.data(), 1);
    if (!conn) {
        *why = "out of memory";
        return nullptr;
    }
    const auto deadline = SteadyClock::now() + bound;
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD) {
        if (st == PGRES_POLLING_OK) return conn;
        if (st == PGRES_POLLING_FAILED) break;
        if (!WaitSocket(conn, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
            *why = "no answer within " + Seconds(bound);
            PQfinish(conn);
            return nullptr;
        }
        st = PQconnectPoll(conn);
    }
    *why = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
}

// Connects to the first host of the URI that answers within `bound`, each host tried on its own
// with its own bound (libpq would wait on a host that accepted the connection but never answers).
PGconn* Connect(const std::string& uri, std::chrono::milliseconds bound, std::string* why) {
    std::vector<std::string> hosts, addrs, ports;
    if (PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), nullptr)) {
        for (PQconninfoOption* o = parsed; o->keyword; ++o) {
            if (!o->val || !*o->val) continue;
            const std::string key = o->keyword;
            if (key == "host") hosts = Split(o->val);
            if (key == "hostaddr") addrs = Split(o->val);
            if (key == "port") ports = Split(o->val);
            if (key == "connect_timeout") {
                const int s = std::atoi(o->val);
                // libpq's own rule: below 2 s counts as 2 s.
                if (s > 0) bound = std::chrono::seconds(std::max(s, 2));
            }
        }
        PQconninfoFree(parsed);
    }
    const size_t n = std::max(hosts.size(), addrs.size());
    if (n <= 1) return ConnectOnce(uri, {}, bound, why);
    std::string whys;
    for (size_t i = 0; i < n; ++i) {
        std::vector<std::pair<std::string, std::string>> one;
        if (i < hosts.size()) one.emplace_back("host", hosts[i]);
        if (i < addrs.size()) one.emplace_back("hostaddr", addrs[i]);
        if (!ports.empty())
            one.emplace_back(
                "port", ports.size() == 1 ? ports[0] : ports.at(std::min(i, ports.size() - 1)));
        std::string host_why;
        if (PGconn* conn = ConnectOnce(uri, one, bound, &host_why)) return conn;
        whys +=
            (whys.empty() ? "" : "; ") + (i < hosts.size() ? hosts[i] : addrs[i]) + ": " + host_why;
    }
    *why = whys;
    return nullptr;
}

// A connection whose every call is bounded on this side: a statement or a COMMIT that has no
// answer within the bound drops the connection (PQfinish) and the next call makes a new one. A
// cancel request is never sent: a COMMIT it ends may report success while a synchronous standby
// never got it, and a server that does not answer would not take the cancel either.
class PgConnection : public Connection {
public:
    PgConnection(PGconn* conn, std::string uri, std::string name, CallBounds bounds)
        : conn_(conn), uri_(std::move(uri)), name_(std::move(name)), bounds_(bounds) {}
    ~PgConnection() override { Drop(); }

    Status Exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
                int64_t* changed) override {
        std::vector<std::string> text(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        std::vector<unsigned> types(params.size(), 0);
        for (size_t i = 0; i < params.size(); ++i) {
            if (const auto* n = std::get_if<int64_t>(&params[i])) {
                text[i] = std::to_string(*n);
                values[i] = text[i].c_str();
                types[i] = kInt8Oid;
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                values[i] = s->c_str();
                types[i] = kTextOid;
            }
        }
        const std::string numbered = Numbered(sql);
        PGresult* res = nullptr;
        Status s = Run(
            [&] {
                return PQsendQueryParams(conn_, numbered.c_str(), static_cast<int>(params.size()),
                                         types.data(), values.data(), nullptr, nullptr, 0);
            },
            !in_transaction_ && Writes(sql), &res);
        if (s.ok()) {
            if (rows) {
                rows->clear();
                const int nrows = PQntuples(res), ncols = PQnfields(res);
                for (int r = 0; r < nrows; ++r) {
                    Row row;
                    for (int c = 0; c < ncols; ++c) {
                        if (PQgetisnull(res, r, c)) {
                            row.cells.emplace_back();
                        } else {
                            row.cells.emplace_back(
                                std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
                        }
                    }
                    rows->push_back(std::move(row));
                }
            }
            if (changed) {
                const char* n = PQcmdTuples(res);
                *changed = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
            }
        }
        PQclear(res);
        return s;
    }

    Status ExecScript(const std::string& sql) override {
        PGresult* res = nullptr;
        Status s = Run([&] { return PQsendQuery(conn_, sql.c_str()); }, false, &res);
        PQclear(res);
        return s;
    }

    Status BeginWrite() override {
        Status s = ExecScript("BEGIN");
        in_transaction_ = s.ok();
        return s;
    }
    Status BeginSchemaChange() override {
        Status s = BeginWrite();
        if (s.ok())
            s = ExecScript(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")");
        if (!s.ok()) Rollback();
        return s;
    }
    Status Commit() override {
        PGresult* res = nullptr;
        Status s = Run([&] { return PQsendQuery(conn_, "COMMIT"); }, true, &res);
        PQclear(res);
        in_transaction_ = false;
        return s;
    }
    void Rollback() override {
        in_transaction_ = false;
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return;
        PGresult* res = nullptr;
        // A failed ROLLBACK leaves the connection dropped: the server ends the transaction then.
        Run([&] { return PQsendQuery(conn_, "ROLLBACK"); }, false, &res);
        PQclear(res);
    }
    const char* LockRowsSuffix() const override { return " FOR UPDATE SKIP LOCKED"; }
    const char* ServerIdentityQuery() const override {
        return "SELECT system_identifier::text || '/' || current_database() FROM "
               "pg_control_system()";
    }

    // The session's own bounds on the server: a lock waited for, a statement that runs on after
    // this side gave up on it, and a transaction left open by a station that froze inside it.
    Status Configure() {
        PQsetNoticeReceiver(conn_, &PgConnection::Notice, this);
        if (PQsetnonblocking(conn_, 1) != 0) {
            Drop();
            return Status::Error(Errc::kUnreachable, name_ + ": cannot use the connection");
        }
        const auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()); };
        return ExecScript("SET lock_timeout = " + ms(std::min(bounds_.statement / 2, kLockWait)) +
                          "; SET statement_timeout = " + ms(bounds_.statement * 2) +
                          "; SET idle_in_transaction_session_timeout = " +
                          ms(std::max(bounds_.statement * 3, std::chrono::milliseconds(5000))));
    }

private:
    static constexpr std::chrono::milliseconds kLockWait{5000};

    // A warning the server sends with a COMMIT's answer: a wait for the standby ended by a
    // cancel (a user's, or a statement time-out's) before the standby confirmed the commit.
    static void Notice(void* self, const PGresult* res) {
        const char* text = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        if (text && std::strstr(text, "synchronous replication")) {
            static_cast<PgConnection*>(self)->replication_warning_ = Trimmed(text);
        }
    }

    void Drop() {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }

    // A connection lost or dropped between transactions is made again; inside a transaction
    // the loss is reported, since what the transaction did is gone with it.
    Status Usable() {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK) return Status::Ok();
        if (in_transaction_) {
            return Status::Error(Errc::kUnreachable, name_ + ": connection lost in a transaction");
        }
        Drop();
        std::string why;
        conn_ = Connect(uri_, bounds_.connect, &why);
        if (!conn_) return Status::Error(Errc::kUnreachable, "cannot reach " + name_ + ": " + why);
        return Configure();
    }

    // A statement that changes rows: outside a transaction it commits on its own.
    static bool Writes(const std::string& sql) {
        for (const char* verb : {"INSERT", "UPDATE", "DELETE", "WITH"}) {
            if (sql.rfind(verb, 0) == 0) return true;
        }
        return false;
    }

    // Sends one query with `send` and collects its answer before the statement bound: the last
    // result, or the first that failed. What is not answered in time drops the connection; with
    // `maybe_done` (a COMMIT, or a write that commits on its own) the outcome is then unknown.
    Status Run(const std::function<int()>& send, bool maybe_done, PGresult** out) {
        *out = nullptr;
        if (Status s = Usable(); !s.ok()) return s;
        replication_warning_.clear();
        const auto deadline = SteadyClock::now() + bounds_.statement;
        const bool commit = maybe_done;
        const auto lost = [&](const std::string& what) {
            Drop();
            if (maybe_done) {
                return Status::Error(Errc::kUnknown,
                                     name_ + ": " + what + "; it may or may not have been done");
            }
            // Still in the transaction for Usable(): its next statement is refused until the
            // caller rolls back.
            return Status::Error(Errc::kUnreachable, name_ + ": " + what);
        };
        if (!send()) {
            std::string what = Trimmed(PQerrorMessage(conn_));
            Drop();
            return Status::Error(Errc::kUnreachable, name_ + ": " + what);
        }
        // Sent in full first (a non-blocking connection may hold part of it).
        for (;;) {
            const int f = PQflush(conn_);
            if (f == 0) break;
            if (f < 0) return lost("connection lost: " + Trimmed(PQerrorMessage(conn_)));
            if (!WaitSocket(conn_, POLLIN | POLLOUT, deadline)) {
                return lost("no answer within " + Seconds(bounds_.statement));
            }
            if (!PQconsumeInput(conn_)) {
                return lost("connection lost: " + Trimmed(PQerrorMessage(conn_)));
            }
        }
        PGresult* kept = nullptr;
        for (;;) {
            while (PQisBusy(conn_)) {
                if (!WaitSocket(conn_, POLLIN, deadline)) {
                    PQclear(kept);
                    return lost("no answer within " + Seconds(bounds_.statement));
                }
                if (!PQconsumeInput(conn_)) {
                    PQclear(kept);
                    return lost("connection lost: " + Trimmed(PQerrorMessage(conn_)));
                }
            }
            PGresult* res = PQgetResult(conn_);
            if (!res) break;
            const auto st = PQresultStatus(res);
            const bool failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
            const bool kept_failed = kept && PQresultStatus(kept) != PGRES_COMMAND_OK &&
                                     PQresultStatus(kept) != PGRES_TUPLES_OK;
            if (kept_failed && !failed) {
                PQclear(res);
            } else {
                PQclear(kept);
                kept = res;
            }
        }
        *out = kept;
        Status s = Check(kept);
        if (PQstatus(conn_) != CONNECTION_OK) {
            if (maybe_done && !s.ok()) return lost(s.message);
            Drop();
        }
        if (commit && s.ok() && !replication_warning_.empty()) {
            return Status::Error(Errc::kUnknown, name_ + ": the commit's answer came with \"" +
                                                     replication_warning_ +
                                                     "\"; it may not have reached the standby");
        }
        return s;
    }

    Status Check(PGresult* res) {
        const auto st = PQresultStatus(res);
        if (res && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)) return Status::Ok();
        Errc code = CodeOf(PQresultErrorField(res, PG_DIAG_SQLSTATE));
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) code = Errc::kUnreachable;
        std::string what = res ? Trimmed(PQresultErrorMessage(res)) : "";
        if (what.empty() && conn_) what = Trimmed(PQerrorMessage(conn_));
        return Status::Error(code, name_ + ": " + what);
    }

    PGconn* conn_;  // null once dropped, until the next call makes it again
    std::string uri_;
    std::string name_;
    CallBounds bounds_;
    bool in_transaction_ = false;
    std::string replication_warning_;  // set by Notice() during a call
};

}  // namespace

Result<std::unique_ptr<Connection>> OpenPostgres(const std::string& uri,
                                                 const std::string& redacted, CallBounds bounds) {
    char* parse_error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parse_error);
    if (!parsed) {
        std::string what = Trimmed(parse_error ? parse_error : "cannot be parsed");
        PQfreemem(parse_error);
        return Status::Error(Errc::kBadUrl, redacted + ": " + what);
    }
    PQconninfoFree(parsed);
    std::string what;
    PGconn* conn = Connect(uri, bounds.connect, &what);
    if (!conn) {
        return Status::Error(Errc::kUnreachable, "cannot reach " + redacted + ": " + what);
    }
    auto pg = std::make_unique<PgConnection>(conn, uri, redacted, bounds);
    if (Status s = pg->Configure(); !s.ok()) return s;
    return std::unique_ptr<Connection>(std::move(pg));
}

}  // namespace records::internal
