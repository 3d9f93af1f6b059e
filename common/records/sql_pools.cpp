// Serial number pools over SQL. The free part of a pool is its counter next_number..last_number;
// taking numbers moves the counter on in one UPDATE on the pool's row, which both back ends
// perform atomically (PostgreSQL locks the row, SQLite the whole file), so no number is handed out
// twice and the numbers handed out stay dense. Every number taken gets a row that follows it
// through reserved, used or void; a number never returns to the counter.
#include <algorithm>

#include "common/records/sql_store.h"

namespace records::internal {
namespace {

// A block is made in one statement while the pool's row is locked: the cap keeps that short.
constexpr int64_t kMaxBlock = 10000;

Status BadInput(const std::string& what) { return Status::Error(Errc::kBadInput, what); }

// Returns the first rule the settings break, before they are stored or compared. Name: 1 to 64
// bytes. Prefix: at most 32 bytes of printable ASCII. Width: 1 to 18. First: not negative. Last:
// not below first, and no more digits than width. CreatePool and ImportBlock both call it before
// writing a pool row.
Status ValidateSettings(const PoolSettings& p) {
    if (p.name.empty() || p.name.size() > 64) return BadInput("a pool name has 1 to 64 characters");
    if (p.prefix.size() > 32) return BadInput("pool " + p.name + ": the prefix is too long");
    // Bytes up to 0x20 (space and the controls) and from 0x7f up (DEL and every byte of a
    // non-ASCII character) are refused, which leaves the prefix to printable ASCII without spaces.
    for (unsigned char c : p.prefix) {
        if (c <= ' ' || c >= 0x7f) {
            return BadInput("pool " + p.name + ": the prefix holds a space or control character");
        }
    }
    // The cap of 18 keeps the power of ten built below inside int64_t: 10^18 fits, 10^19 would
    // overflow.
    if (p.width < 1 || p.width > 18) return BadInput("pool " + p.name + ": width is 1 to 18");
    if (p.first < 0) return BadInput("pool " + p.name + ": the first number is negative");
    if (p.last < p.first)
        return BadInput("pool " + p.name + ": the last number is below the first");
    // limit is 10^width, and a number fits when it is below it. With width 4, limit is 10000, so
    // last 9999 passes and last 10000 is refused. Checking last covers first, which is not above
    // it.
    int64_t limit = 1;
    for (int i = 0; i < p.width; ++i) limit *= 10;
    if (p.last >= limit) {
        return BadInput("pool " + p.name + ": " + std::to_string(p.last) + " has more than " +
                        std::to_string(p.width) + " digits");
    }
    return Status::Ok();
}

// A repeated CreatePool or ImportBlock passes only when all five settings match; any difference is
// reported as kExists.
bool SameSettings(const PoolSettings& a, const PoolSettings& b) {
    return a.name == b.name && a.prefix == b.prefix && a.first == b.first && a.last == b.last &&
           a.width == b.width;
}

std::string Describe(const std::string& pool, int64_t number) {
    return "number " + std::to_string(number) + " of pool " + pool;
}

// A number as it is once reserved for a device, now.
Number JustReserved(const PoolSettings& settings, int64_t number, const std::string& station,
                    const std::string& device_id) {
    // Fields in Number's order: no record yet, the time now, not forwarded, no origin. The time is
    // read once, so the returned Number and the row the caller writes with n.updated_ms carry the
    // same value.
    return Number{settings.name,
                  number,
                  FormatSerial(settings, number),
                  NumberState::kReserved,
                  station,
                  device_id,
                  "",
                  WallNowMs(),
                  false,
                  ""};
}

}  // namespace

// Rows for the numbers of a block, in one statement; a number that has a row already keeps it.
// (SQLite reads "ON CONFLICT" after a bare SELECT as a join's ON: the WHERE tells it apart.)
Status SqlStore::InsertBlockRows(const Block& b) {
    // The recursive CTE counts from b.first to b.last, one row per number: 100..102 yields 100,
    // 101 and 102. Each is inserted in state 'block' for b.station with origin b.origin and one
    // shared timestamp. Because of ON CONFLICT, ImportBlock can take the same block twice without
    // resetting numbers already taken.
    return c_->Exec(
        "WITH RECURSIVE block_numbers (n) AS (SELECT CAST(? AS BIGINT) UNION ALL SELECT n + 1 "
        "FROM block_numbers WHERE n < ?) "
        "INSERT INTO pool_numbers (pool, number, state, station, device_id, record_id, "
        "updated_ms, origin) SELECT ?, n, 'block', ?, '', '', ?, ? FROM block_numbers "
        "WHERE 1 = 1 ON CONFLICT (pool, number) DO NOTHING",
        {b.first, b.last, b.settings.name, b.station, WallNowMs(), b.origin});
}

// kNotFound when the pool has no row. next is the counter's next free number. imported tells a
// pool made from a shared pool's blocks (ImportBlock) from one made here (CreatePool).
Result<SqlStore::PoolRow> SqlStore::LoadPool(const std::string& name) {
    std::vector<Row> rows;
    Status s = c_->Exec(
        "SELECT prefix, first_number, last_number, width, next_number, imported FROM pools "
        "WHERE name = ?",
        {name}, &rows);
    if (!s.ok()) return s;
    if (rows.empty()) return Status::Error(Errc::kNotFound, "no pool named " + name);
    PoolRow p;
    // The width comes back as int64_t and is narrowed to int. Values written by CreatePool and
    // ImportBlock passed ValidateSettings, so they lie in 1..18.
    p.settings = {name, rows[0].Text(0), rows[0].Int(1), rows[0].Int(2),
                  static_cast<int>(rows[0].Int(3))};
    p.next = rows[0].Int(4);
    p.imported = rows[0].Int(5) != 0;
    return p;
}

// The serial is formatted again from the settings rather than read, and a state text that does not
// parse is taken as void. forwarded and origin are not read here; ListNumbers reads them.
// kNotFound when the number has no row.
Result<Number> SqlStore::LoadNumber(const PoolSettings& settings, int64_t number) {
    std::vector<Row> rows;
    Status s = c_->Exec(
        "SELECT state, station, device_id, record_id, updated_ms FROM pool_numbers "
        "WHERE pool = ? AND number = ?",
        {settings.name, number}, &rows);
    if (!s.ok()) return s;
    if (rows.empty()) {
        return Status::Error(Errc::kNotFound, Describe(settings.name, number) + " was never taken");
    }
    Number n;
    n.pool = settings.name;
    n.number = number;
    n.serial = FormatSerial(settings, number);
    n.state = ParseNumberState(rows[0].Text(0)).value_or(NumberState::kVoid);
    n.station = rows[0].Text(1);
    n.device_id = rows[0].Text(2);
    n.record_id = rows[0].Text(3);
    n.updated_ms = rows[0].Int(4);
    return n;
}

// Creates an own pool whose counter starts at first. Creating it again with the same settings
// succeeds and changes nothing. kExists is returned for other settings, or for a pool that came
// here through ImportBlock.
Status SqlStore::CreatePool(const PoolSettings& p) {
    if (Status s = ValidateSettings(p); !s.ok()) return s;
    int64_t added = 0;
    Status s = c_->Exec(
        "INSERT INTO pools (name, prefix, first_number, last_number, width, next_number, "
        "imported) VALUES (?, ?, ?, ?, ?, ?, 0) ON CONFLICT (name) DO NOTHING",
        {p.name, p.prefix, p.first, p.last, int64_t{p.width}, p.first}, nullptr, &added);
    // added counts the rows inserted: 1 means the pool is new, 0 means the name was taken and the
    // existing row decides. An error status is returned as it is.
    if (!s.ok() || added == 1) return s;
    auto existing = LoadPool(p.name);
    if (!existing.ok()) return existing.status();
    if (existing->imported) {
        return Status::Error(Errc::kExists, "pool " + p.name +
                                                " is here as blocks of a shared pool; create it "
                                                "on the shared store");
    }
    if (!SameSettings(existing->settings, p)) {
        return Status::Error(Errc::kExists, "pool " + p.name + " exists with other settings");
    }
    return Status::Ok();
}

// free comes from the counter; the other counts come from the rows grouped by state, with unknown
// state texts skipped. With first 1, last 100 and next 41, free is 100 - 41 + 1 = 60 and next_free
// is 41. An imported pool, or a counter past last, leaves both untouched.
Result<PoolCounts> SqlStore::ShowPool(const std::string& name) {
    auto pool = LoadPool(name);
    if (!pool.ok()) return pool.status();
    std::vector<Row> rows;
    Status s = c_->Exec("SELECT state, COUNT(*) FROM pool_numbers WHERE pool = ? GROUP BY state",
                        {name}, &rows);
    if (!s.ok()) return s;
    PoolCounts counts;
    counts.settings = pool->settings;
    counts.imported = pool->imported;
    if (!pool->imported && pool->next <= pool->settings.last) {
        counts.free = pool->settings.last - pool->next + 1;
        counts.next_free = pool->next;
    }
    for (const auto& row : rows) {
        const auto state = ParseNumberState(row.Text(0));
        if (!state) continue;
        switch (*state) {
            case NumberState::kBlock: counts.in_blocks = row.Int(1); break;
            case NumberState::kReserved: counts.reserved = row.Int(1); break;
            case NumberState::kUsed: counts.used = row.Int(1); break;
            case NumberState::kVoid: counts.void_count = row.Int(1); break;
        }
    }
    return counts;
}

Result<std::vector<std::string>> SqlStore::ListPools() {
    std::vector<Row> rows;
    if (Status s = c_->Exec("SELECT name FROM pools ORDER BY name", {}, &rows); !s.ok()) return s;
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.Text(0));
    return names;
}

// Inside transaction t, the counter moves on by one and the number gets a row in state reserved
// for station and device_id. An imported pool has no counter to draw on and is refused with
// kConflict; its numbers come through TakeFromBlock.
Result<Number> SqlStore::Reserve(const std::string& pool, const std::string& station,
                                 const std::string& device_id) {
    if (station.empty()) return BadInput("a reservation needs a station");
    Transaction t(*c_);
    if (Status s = t.Begin(); !s.ok()) return s;
    auto p = LoadPool(pool);
    if (!p.ok()) return p.status();
    if (p->imported) {
        return Status::Error(Errc::kConflict, "pool " + pool +
                                                  " is here as blocks of a shared pool only: "
                                                  "numbers come from the station's block");
    }
    std::vector<Row> rows;
    // The UPDATE matches only while a free number is left, and RETURNING gives the counter's old
    // value: next_number 41 becomes 42 and 41 is returned. No row back means the counter has
    // passed last_number.
    Status s = c_->Exec(
        "UPDATE pools SET next_number = next_number + 1 WHERE name = ? AND "
        "next_number <= last_number RETURNING next_number - 1",
        {pool}, &rows);
    if (!s.ok()) return s;
    if (rows.empty())
        return Status::Error(Errc::kExhausted, "pool " + pool + " has no free number");
    const Number n = JustReserved(p->settings, rows[0].Int(0), station, device_id);
    s = c_->Exec(
        "INSERT INTO pool_numbers (pool, number, state, station, device_id, record_id, "
        "updated_ms) VALUES (?, ?, 'reserved', ?, ?, '', ?)",
        {pool, n.number, station, device_id, n.updated_ms});
    if (!s.ok()) return s;
    if (s = t.Commit(); !s.ok()) return s;
    return n;
}

// Hands a station a run of count numbers, 1 to kMaxBlock, from an own pool, to be taken later with
// TakeFromBlock here or on a store that imports the block. The counter moves by count in one
// statement, and the run gets rows in state 'block', inside transaction t.
Result<Block> SqlStore::ReserveBlock(const std::string& pool, const std::string& station,
                                     int64_t count) {
    if (station.empty()) return BadInput("a block needs a station");
    if (count < 1 || count > kMaxBlock) {
        return BadInput("a block holds 1 to " + std::to_string(kMaxBlock) + " numbers");
    }
    // The store's identity goes with the block (read before the transaction: it may fail).
    auto origin = Identity();
    if (!origin.ok()) return origin.status();
    Transaction t(*c_);
    if (Status s = t.Begin(); !s.ok()) return s;
    auto p = LoadPool(pool);
    if (!p.ok()) return p.status();
    if (p->imported) {
        return Status::Error(Errc::kConflict,
                             "pool " + pool + " is here as blocks of a shared pool only");
    }
    std::vector<Row> rows;
    // Matches only when the whole run fits. With next_number 41, count 10 and last_number 50, 41 +
    // 10 - 1 = 50 passes, the counter becomes 51, and 51 - 10 = 41 comes back, so the block is
    // 41..50. With last_number 49 nothing matches and no partial block is made.
    Status s = c_->Exec(
        "UPDATE pools SET next_number = next_number + ? WHERE name = ? AND "
        "next_number + ? - 1 <= last_number RETURNING next_number - ?",
        {count, pool, count, count}, &rows);
    if (!s.ok()) return s;
    if (rows.empty()) {
        return Status::Error(Errc::kExhausted, "pool " + pool + " has fewer than " +
                                                   std::to_string(count) + " free numbers");
    }
    Block b{p->settings, station, rows[0].Int(0), rows[0].Int(0) + count - 1, origin.value()};
    // The rows of the block are made on the server without an origin: they are its own.
    Block here = b;
    here.origin.clear();
    if (s = InsertBlockRows(here); !s.ok()) return s;
    if (s = t.Commit(); !s.ok()) return s;
    // The caller gets b with this store's identity as origin. ImportBlock writes that origin on
    // its rows, and TakeFromBlock and BlockLeft can filter on it.
    return b;
}

// Brings in a block reserved elsewhere, all in transaction t. The pool is made here as imported,
// the block's numbers get rows in state 'block', and optionally one of them is marked used or void
// through ApplyNumber. An own pool of that name gives kConflict; an imported one with other
// settings gives kExists.
Status SqlStore::ImportBlock(const Block& b, const Number* mark) {
    if (Status s = ValidateSettings(b.settings); !s.ok()) return s;
    if (b.station.empty()) return BadInput("a block needs a station");
    // The block must lie inside the pool's range, run forward and hold at most kMaxBlock numbers:
    // 1..10000 passes, 1..10001 is refused.
    if (b.first < b.settings.first || b.last > b.settings.last || b.last < b.first ||
        b.last - b.first >= kMaxBlock) {
        return BadInput("block " + std::to_string(b.first) + ".." + std::to_string(b.last) +
                        " does not fit pool " + b.settings.name);
    }
    Transaction t(*c_);
    if (Status s = t.Begin(); !s.ok()) return s;
    const auto& p = b.settings;
    // The counter of an imported pool is set to last + 1, past every number, so ShowPool reports
    // none free. When the name is already present nothing is inserted, and the row read next
    // decides.
    Status s = c_->Exec(
        "INSERT INTO pools (name, prefix, first_number, last_number, width, next_number, "
        "imported) VALUES (?, ?, ?, ?, ?, ?, 1) ON CONFLICT (name) DO NOTHING",
        {p.name, p.prefix, p.first, p.last, int64_t{p.width}, p.last + 1});
    if (!s.ok()) return s;
    auto existing = LoadPool(p.name);
    if (!existing.ok()) return existing.status();
    if (!existing->imported) {
        return Status::Error(Errc::kConflict, "pool " + p.name +
                                                  " is this store's own pool; a block of it is "
                                                  "taken with TakeFromBlock where it was reserved");
    }
    if (!SameSettings(existing->settings, p)) {
        return Status::Error(Errc::kExists, "pool " + p.name + " is here with other settings");
    }
    // A number of the block taken here already keeps its state.
    if (s = InsertBlockRows(b); !s.ok()) return s;
    // The mark is applied after the block's rows exist, so ApplyNumber finds a row in state
    // 'block' to move.
    if (mark) {
        if (mark->state != NumberState::kUsed && mark->state != NumberState::kVoid) {
            return BadInput("only a used or void number is marked with its block");
        }
        if (mark->number < b.first || mark->number > b.last) {
            return BadInput(Describe(p.name, mark->number) + " is not in the block");
        }
        if (s = ApplyNumber(*mark); !s.ok()) return s;
    }
    return t.Commit();
}

// Reserves for device_id the lowest number still in state 'block' for this station, in transaction
// t, for own and imported pools alike. A given origin limits the choice to rows with that origin;
// rows of an own pool's blocks have an empty origin, since ReserveBlock clears it.
Result<Number> SqlStore::TakeFromBlock(const std::string& pool, const std::string& station,
                                       const std::string& device_id,
                                       const std::optional<std::string>& origin) {
    Transaction t(*c_);
    if (Status s = t.Begin(); !s.ok()) return s;
    auto p = LoadPool(pool);
    if (!p.ok()) return p.status();
    std::vector<Row> rows;
    std::vector<Value> params{pool, station};
    if (origin) params.push_back(*origin);
    Status s = c_->Exec(std::string("SELECT number FROM pool_numbers WHERE pool = ? AND "
                                    "station = ? AND state = 'block'") +
                            (origin ? " AND origin = ?" : "") + " ORDER BY number LIMIT 1" +
                            c_->LockRowsSuffix(),
                        params, &rows);
    if (!s.ok()) return s;
    if (rows.empty()) {
        return Status::Error(Errc::kExhausted, "station " + station + " holds no number of pool " +
                                                   pool + "; reserve a block beforehand");
    }
    const Number n = JustReserved(p->settings, rows[0].Int(0), station, device_id);
    s = c_->Exec(
        "UPDATE pool_numbers SET state = 'reserved', device_id = ?, updated_ms = ? "
        "WHERE pool = ? AND number = ?",
        {device_id, n.updated_ms, pool, n.number});
    if (!s.ok()) return s;
    if (s = t.Commit(); !s.ok()) return s;
    return n;
}

// Counts the station's numbers still in state 'block', filtered by origin as TakeFromBlock is. An
// empty result reads as 0.
Result<int64_t> SqlStore::BlockLeft(const std::string& pool, const std::string& station,
                                    const std::optional<std::string>& origin) {
    std::vector<Row> rows;
    std::vector<Value> params{pool, station};
    if (origin) params.push_back(*origin);
    Status s = c_->Exec(std::string("SELECT COUNT(*) FROM pool_numbers WHERE pool = ? AND "
                                    "station = ? AND state = 'block'") +
                            (origin ? " AND origin = ?" : ""),
                        params, &rows);
    if (!s.ok()) return s;
    return rows.empty() ? 0 : rows[0].Int(0);
}

// Moves a reserved number to used or void. When the UPDATE changes nothing, the row is read to
// tell a repeat from a clash. MarkUsed(p, 7, "R") twice succeeds both times. A later MarkUsed(p,
// 7, "S") or MarkVoid(p, 7) gets kConflict naming state used and record R. A number with no row
// gives kNotFound.
Status SqlStore::Finish(const std::string& pool, int64_t number, NumberState to,
                        const std::string& record_id) {
    int64_t changed = 0;
    Status s = c_->Exec(
        "UPDATE pool_numbers SET state = ?, record_id = ?, updated_ms = ? "
        "WHERE pool = ? AND number = ? AND state = 'reserved'",
        {std::string(ToString(to)), record_id, WallNowMs(), pool, number}, nullptr, &changed);
    if (!s.ok() || changed == 1) return s;
    // Not reserved: the same step done before is fine, anything else is refused.
    auto p = LoadPool(pool);
    if (!p.ok()) return p.status();
    auto n = LoadNumber(p->settings, number);
    if (!n.ok()) return n.status();
    if (n->state == to && n->record_id == record_id) return Status::Ok();
    return Status::Error(Errc::kConflict, Describe(pool, number) + " is " + ToString(n->state) +
                                              (n->record_id.empty() ? "" : " by " + n->record_id) +
                                              ", not reserved");
}

// A used row must name its record; Finish compares that id to accept a repeat.
Status SqlStore::MarkUsed(const std::string& pool, int64_t number, const std::string& record_id) {
    if (record_id.empty()) return BadInput("a used number needs the record that confirmed it");
    return Finish(pool, number, NumberState::kUsed, record_id);
}

Status SqlStore::MarkVoid(const std::string& pool, int64_t number) {
    return Finish(pool, number, NumberState::kVoid, "");
}

// An empty states list lists all. Otherwise each state gets its own placeholder, so two states
// give "state IN (?, ?)".
Result<std::vector<Number>> SqlStore::ListNumbers(const std::string& pool,
                                                  const std::vector<NumberState>& states) {
    auto p = LoadPool(pool);
    if (!p.ok()) return p.status();
    std::string sql =
        "SELECT number, state, station, device_id, record_id, updated_ms, forwarded, origin "
        "FROM pool_numbers WHERE pool = ?";
    std::vector<Value> params{pool};
    if (!states.empty()) {
        sql += " AND state IN (";
        for (size_t i = 0; i < states.size(); ++i) {
            sql += i ? ", ?" : "?";
            params.push_back(std::string(ToString(states[i])));
        }
        sql += ")";
    }
    sql += " ORDER BY number";
    std::vector<Row> rows;
    if (Status s = c_->Exec(sql, params, &rows); !s.ok()) return s;
    std::vector<Number> out;
    for (const auto& row : rows) {
        out.push_back({pool, row.Int(0), FormatSerial(p->settings, row.Int(0)),
                       ParseNumberState(row.Text(1)).value_or(NumberState::kVoid), row.Text(2),
                       row.Text(3), row.Text(4), row.Int(5), row.Int(6) != 0, row.Text(7)});
    }
    return out;
}

// Applies a used or void state settled on another store. The local row moves only while still
// 'block' or 'reserved' for the same station. A row already in that state with that record counts
// as a repeat and succeeds. Any other case, including a row of another station, is kConflict
// naming both sides.
Status SqlStore::ApplyNumber(const Number& n) {
    if (n.state != NumberState::kUsed && n.state != NumberState::kVoid) {
        return BadInput("only a used or void number is passed on");
    }
    int64_t changed = 0;
    Status s = c_->Exec(
        "UPDATE pool_numbers SET state = ?, device_id = ?, record_id = ?, updated_ms = ? "
        "WHERE pool = ? AND number = ? AND station = ? AND state IN ('block', 'reserved')",
        {std::string(ToString(n.state)), n.device_id, n.record_id, n.updated_ms, n.pool, n.number,
         n.station},
        nullptr, &changed);
    if (!s.ok() || changed == 1) return s;
    auto p = LoadPool(n.pool);
    if (!p.ok()) return p.status();
    auto here = LoadNumber(p->settings, n.number);
    if (!here.ok()) return here.status();
    if (here->state == n.state && here->record_id == n.record_id) return Status::Ok();
    return Status::Error(Errc::kConflict, Describe(n.pool, n.number) + " is " +
                                              ToString(here->state) + " for " + here->station +
                                              " here, " + ToString(n.state) + " for " + n.station +
                                              " there");
}

// Only an imported pool's numbers are flagged; the result is the UPDATE's status, whether or not a
// row matched.
Status SqlStore::MarkForwarded(const std::string& pool, int64_t number) {
    auto p = LoadPool(pool);
    if (!p.ok()) return p.status();
    if (!p->imported) {
        return Status::Error(Errc::kConflict,
                             "pool " + pool + " is this store's own: its numbers are kept");
    }
    return c_->Exec("UPDATE pool_numbers SET forwarded = 1 WHERE pool = ? AND number = ?",
                    {pool, number});
}

}  // namespace records::internal
