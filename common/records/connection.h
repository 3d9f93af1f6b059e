// One database connection as the store's SQL needs it. The SQL is written once, with `?`
// placeholders, for both back ends; each back end fills in what SQL does not share: how a write
// transaction starts, how rows are locked, how an upgrade is kept to one process at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/records/status.h"
#include "common/records/store.h"

namespace records::internal {

using Value = std::variant<std::monostate, int64_t, std::string>;

struct Row {
    std::vector<std::optional<std::string>> cells;

    bool IsNull(size_t i) const { return !cells.at(i).has_value(); }
    std::string Text(size_t i) const { return cells.at(i).value_or(""); }
    // 0 for NULL or a cell that is not a whole number (the back ends refuse to return such a
    // cell of a number column: see OpenSqlite).
    int64_t Int(size_t i) const;
};

class Connection {
public:
    virtual ~Connection() = default;

    // Runs one statement with its parameters; fills `rows` with what it returns and `changed`
    // with the rows it inserted, updated or deleted.
    virtual Status Exec(const std::string& sql, const std::vector<Value>& params,
                        std::vector<Row>* rows = nullptr, int64_t* changed = nullptr) = 0;
    // Runs several statements without parameters (a schema step).
    virtual Status ExecScript(const std::string& sql) = 0;

    // Starts a transaction that will write: it holds the write lock from its start where the
    // database would otherwise fail it later (SQLite), so two writers queue rather than fail.
    virtual Status BeginWrite() = 0;
    // Starts the transaction in which the schema is checked and upgraded, one process at a time.
    virtual Status BeginSchemaChange() = 0;
    virtual Status Commit() = 0;
    virtual void Rollback() = 0;

    // Appended to a SELECT that picks a row to change inside a write transaction: locks it, and
    // passes over rows another transaction holds. Empty where the write lock covers the database.
    virtual const char* LockRowsSuffix() const = 0;
    // A query whose one cell names the server and database beside the store's own id; empty
    // where the file is the whole store.
    virtual const char* ServerIdentityQuery() const { return ""; }
};

// Rolls back on scope exit unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c) : c_(c) {}
    ~Transaction() {
        if (open_) c_.Rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Status Begin() { return Started(c_.BeginWrite()); }
    Status BeginSchemaChange() { return Started(c_.BeginSchemaChange()); }
    Status Commit() {
        open_ = false;
        return c_.Commit();
    }

private:
    Status Started(Status s) {
        open_ = s.ok();
        return s;
    }
    Connection& c_;
    bool open_ = false;
};

// A SQLite database file (made if missing, 0600) or ":memory:"; with `read_only` an existing
// file, opened without a write.
Result<std::unique_ptr<Connection>> OpenSqlite(const std::string& path, bool read_only = false);
// A PostgreSQL server by libpq connection URI; `redacted` names it in messages. Every call on it
// is bounded by `bounds` on this side (see CallBounds).
Result<std::unique_ptr<Connection>> OpenPostgres(const std::string& uri,
                                                 const std::string& redacted,
                                                 CallBounds bounds = {});

}  // namespace records::internal
