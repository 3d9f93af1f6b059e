// The SQLite back end: one file, written by one transaction at a time. Writers take the lock when
// they begin (BEGIN IMMEDIATE), so two processes reserving numbers queue on the lock instead of
// both reading the same counter; the wait is bounded by the busy time-out.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/records/connection.h"

namespace records::internal {
namespace {

constexpr int kBusyTimeoutMs = 15000;

Errc CodeOf(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Errc::kBusy;
        case SQLITE_CONSTRAINT: return Errc::kConflict;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return Errc::kDamaged;
        default: return Errc::kFailed;
    }
}

class SqliteConnection : public Connection {
public:
    SqliteConnection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    ~SqliteConnection() override { sqlite3_close_v2(db_); }

    Status Exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
                int64_t* changed) override {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) return Failure(rc);
        for (size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
            const int at = static_cast<int>(i) + 1;
            if (const auto* n = std::get_if<int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt, at, *n);
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()),
                                       SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_null(stmt, at);
            }
        }
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return Failure(rc);
        }
        if (rows) rows->clear();
        // Columns declared as numbers: SQLite keeps whatever is written to them, so a cell that
        // is not a number (a damaged or tampered file) is refused here rather than read as 0.
        const int n = sqlite3_column_count(stmt);
        std::vector<bool> numeric(static_cast<size_t>(n), false);
        if (rows) {
            for (int c = 0; c < n; ++c) {
                const char* type = sqlite3_column_decltype(stmt, c);
                numeric[static_cast<size_t>(c)] =
                    type && (std::strcmp(type, "INTEGER") == 0 || std::strcmp(type, "BIGINT") == 0);
            }
        }
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (!rows) continue;
            Row row;
            for (int c = 0; c < n; ++c) {
                const int type = sqlite3_column_type(stmt, c);
                if (type == SQLITE_NULL) {
                    row.cells.emplace_back();
                } else if (numeric[static_cast<size_t>(c)] && type != SQLITE_INTEGER) {
                    const auto* text = sqlite3_column_text(stmt, c);
                    std::string shown = text ? reinterpret_cast<const char*>(text) : "";
                    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
                    const std::string column = sqlite3_column_name(stmt, c);
                    sqlite3_finalize(stmt);
                    return Status::Error(Errc::kDamaged,
                                         path_ + ": the column " + column + " holds \"" + shown +
                                             "\", not a whole number: the store is damaged; it "
                                             "was left untouched");
                } else {
                    const auto* text = sqlite3_column_text(stmt, c);
                    row.cells.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                                       sqlite3_column_bytes(stmt, c)));
                }
            }
            rows->push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return Failure(rc);
        if (changed) *changed = sqlite3_changes(db_);
        return Status::Ok();
    }

    Status ExecScript(const std::string& sql) override {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        if (rc == SQLITE_OK) return Status::Ok();
        Status s = Status::Error(CodeOf(rc), path_ + ": " + (message ? message : "failed"));
        sqlite3_free(message);
        return s;
    }

    Status BeginWrite() override { return ExecScript("BEGIN IMMEDIATE"); }
    Status BeginSchemaChange() override { return BeginWrite(); }
    Status Commit() override { return ExecScript("COMMIT"); }
    void Rollback() override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
    const char* LockRowsSuffix() const override { return ""; }

private:
    Status Failure(int rc) {
        std::string what = sqlite3_errmsg(db_);
        if (CodeOf(rc) == Errc::kBusy) what += " (another process held it too long)";
        return Status::Error(CodeOf(rc), path_ + ": " + what);
    }

    sqlite3* db_;
    std::string path_;
};

}  // namespace

Result<std::unique_ptr<Connection>> OpenSqlite(const std::string& path, bool read_only) {
    const bool memory = path == ":memory:";
    if (!memory && read_only) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            return Status::Error(Errc::kNotFound, path + ": no such store");
        }
    } else if (!memory) {
        const auto parent = std::filesystem::path(path).parent_path();
        std::error_code ec;
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ec) {
            return Status::Error(Errc::kFailed,
                                 "cannot make the folder " + parent.string() + ": " + ec.message());
        }
        // A new store is readable by its owner only: records name operators and devices. SQLite
        // gives its journal files the database file's mode.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != EEXIST) {
            return Status::Error(Errc::kFailed, path + ": " + std::strerror(errno));
        }
    }
    sqlite3* db = nullptr;
    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string what = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return Status::Error(Errc::kFailed, path + ": " + what);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto conn = std::make_unique<SqliteConnection>(db, path);
    // WAL lets readers (the dashboard, `records` queries) run beside a writer; it is set once, by
    // the first writer, so that opening a store that has it changes nothing. A file that is not a
    // database fails here, before anything is written to it. FULL syncs the log at every commit:
    // a reservation that was committed stays committed through a power loss.
    std::vector<Row> mode;
    if (Status s = conn->Exec("PRAGMA journal_mode", {}, &mode, nullptr); !s.ok()) return s;
    if (!read_only && (mode.empty() || mode[0].Text(0) != "wal")) {
        if (Status s = conn->ExecScript("PRAGMA journal_mode=WAL"); !s.ok()) return s;
    }
    if (Status s = conn->ExecScript("PRAGMA synchronous=FULL"); !s.ok()) return s;
    return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace records::internal
