// The PostgreSQL back end over plain libpq. Many stations share one server: writers serialise on
// row locks (a pool's counter row, a block's number rows) rather than on the whole database, and
// every wait is bounded: the connect time-out, a lock time-out and a statement time-out, plus TCP
// keep-alives so that a server that vanishes from the network is noticed.
#include <libpq-fe.h>

#include <cstring>
#include <string>

#include "common/records/connection.h"

namespace records::internal {
namespace {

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

void IgnoreNotice(void*, const char*) {}

class PgConnection : public Connection {
public:
    PgConnection(PGconn* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
    ~PgConnection() override { PQfinish(conn_); }

    Status Exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
                int64_t* changed) override {
        if (Status s = Usable(); !s.ok()) return s;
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
        PGresult* res = PQexecParams(conn_, Numbered(sql).c_str(), static_cast<int>(params.size()),
                                     types.data(), values.data(), nullptr, nullptr, 0);
        Status s = Check(res);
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
                *changed = (n && *n) ? std::stoll(n) : 0;
            }
        }
        PQclear(res);
        return s;
    }

    Status ExecScript(const std::string& sql) override {
        if (Status s = Usable(); !s.ok()) return s;
        PGresult* res = PQexec(conn_, sql.c_str());
        Status s = Check(res);
        PQclear(res);
        return s;
    }

    Status BeginWrite() override { return Started(ExecScript("BEGIN")); }
    Status BeginSchemaChange() override {
        Status s = BeginWrite();
        if (s.ok())
            s = ExecScript(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")");
        if (!s.ok()) Rollback();
        return s;
    }
    Status Commit() override {
        Status s = ExecScript("COMMIT");
        in_transaction_ = false;
        return s;
    }
    void Rollback() override {
        in_transaction_ = false;
        if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
    }
    const char* LockRowsSuffix() const override { return " FOR UPDATE SKIP LOCKED"; }

    Status Configure() {
        PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
        return ExecScript("SET lock_timeout = '15s'; SET statement_timeout = '60s'");
    }

private:
    Status Started(Status s) {
        in_transaction_ = s.ok();
        return s;
    }

    // A connection lost between transactions is made again once (the server restarted); inside a
    // transaction the loss is reported, since what the transaction did is gone with it.
    Status Usable() {
        if (PQstatus(conn_) == CONNECTION_OK) return Status::Ok();
        if (!in_transaction_) {
            PQreset(conn_);
            if (PQstatus(conn_) == CONNECTION_OK) return Configure();
        }
        return Status::Error(Errc::kUnreachable,
                             name_ + ": connection lost: " + Trimmed(PQerrorMessage(conn_)));
    }

    Status Check(PGresult* res) {
        const auto st = PQresultStatus(res);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Status::Ok();
        Errc code = CodeOf(PQresultErrorField(res, PG_DIAG_SQLSTATE));
        if (PQstatus(conn_) != CONNECTION_OK) code = Errc::kUnreachable;
        std::string what = res ? Trimmed(PQresultErrorMessage(res)) : "";
        if (what.empty()) what = Trimmed(PQerrorMessage(conn_));
        return Status::Error(code, name_ + ": " + what);
    }

    PGconn* conn_;
    std::string name_;
    bool in_transaction_ = false;
};

}  // namespace

Result<std::unique_ptr<Connection>> OpenPostgres(const std::string& uri,
                                                 const std::string& redacted) {
    char* parse_error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parse_error);
    if (!parsed) {
        std::string what = Trimmed(parse_error ? parse_error : "cannot be parsed");
        PQfreemem(parse_error);
        return Status::Error(Errc::kBadUrl, redacted + ": " + what);
    }
    PQconninfoFree(parsed);
    // Defaults first: what the URI sets itself overrides them.
    const char* keys[] = {
        "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
    const char* values[] = {"5", "1", "10", "5", "3", "20000", uri.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn) return Status::Error(Errc::kFailed, redacted + ": out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string what = Trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return Status::Error(Errc::kUnreachable, "cannot reach " + redacted + ": " + what);
    }
    auto pg = std::make_unique<PgConnection>(conn, redacted);
    if (Status s = pg->Configure(); !s.ok()) return s;
    return std::unique_ptr<Connection>(std::move(pg));
}

}  // namespace records::internal
