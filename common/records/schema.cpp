#include "common/records/schema.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "common/records/store.h"

namespace records::internal {
namespace {

// The schema version that gives each store its identity.
constexpr int kIdentityVersion = 6;

// Each step runs as written on SQLite and on PostgreSQL. Times are BIGINT milliseconds since the
// epoch on both, so that the two back ends compare and sort them alike.
const std::vector<std::string>& Steps() {
    static const std::vector<std::string> steps = {
        // 1: records with their images and steps.
        R"sql(
CREATE TABLE records (
    id TEXT PRIMARY KEY,
    station TEXT NOT NULL,
    operator TEXT NOT NULL,
    port TEXT NOT NULL,
    device_id TEXT NOT NULL,
    serial TEXT NOT NULL,
    version_before TEXT NOT NULL,
    version_after TEXT NOT NULL,
    qc_verdict TEXT NOT NULL,
    qc_report TEXT NOT NULL,
    outcome TEXT NOT NULL,
    reason TEXT NOT NULL,
    started_ms BIGINT NOT NULL,
    ended_ms BIGINT NOT NULL);
CREATE TABLE record_images (
    record_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    name TEXT NOT NULL,
    size BIGINT NOT NULL,
    sha256 TEXT NOT NULL,
    PRIMARY KEY (record_id, seq));
CREATE TABLE record_steps (
    record_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    name TEXT NOT NULL,
    outcome TEXT NOT NULL,
    started_ms BIGINT NOT NULL,
    ended_ms BIGINT NOT NULL,
    retries INTEGER NOT NULL,
    PRIMARY KEY (record_id, seq));
CREATE INDEX records_by_serial ON records (serial, started_ms);
CREATE INDEX records_by_device ON records (device_id, started_ms);
CREATE INDEX records_by_station ON records (station, started_ms);
CREATE INDEX records_by_time ON records (started_ms);
)sql",
        // 2: serial number pools. Only numbers that left the free part have a row; the free part
        // is next_number..last_number, so reserving is one atomic step on the pool's row.
        // `imported` marks a local copy that holds blocks only and never reserves on its own;
        // `forwarded` marks a number of such a block whose state the shared store has.
        R"sql(
CREATE TABLE pools (
    name TEXT PRIMARY KEY,
    prefix TEXT NOT NULL,
    first_number BIGINT NOT NULL,
    last_number BIGINT NOT NULL,
    width INTEGER NOT NULL,
    next_number BIGINT NOT NULL,
    imported INTEGER NOT NULL);
CREATE TABLE pool_numbers (
    pool TEXT NOT NULL,
    number BIGINT NOT NULL,
    state TEXT NOT NULL,
    station TEXT NOT NULL,
    device_id TEXT NOT NULL,
    record_id TEXT NOT NULL,
    updated_ms BIGINT NOT NULL,
    forwarded INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (pool, number));
CREATE INDEX pool_numbers_by_station ON pool_numbers (pool, station, state, number);
CREATE INDEX pool_numbers_by_state ON pool_numbers (pool, state);
)sql",
        // 3: live state of each station's ports, and the failures view's index.
        R"sql(
CREATE TABLE live_state (
    station TEXT NOT NULL,
    port TEXT NOT NULL,
    device_id TEXT NOT NULL,
    step TEXT NOT NULL,
    progress INTEGER NOT NULL,
    outcome TEXT NOT NULL,
    updated_ms BIGINT NOT NULL,
    PRIMARY KEY (station, port));
CREATE INDEX records_by_outcome ON records (outcome, started_ms);
)sql",
        // 4: the dashboard's summaries. first_runs holds each device's first record at each
        // station, yield_hours their counts per station and hour; both are kept by Add and
        // Remove and filled here from the records already stored. The device key is the serial
        // number, else the record itself (sql_yield.cpp makes it alike; the device id names the
        // model, not the device).
        // yield_hours is keyed by hour first, so that a range of hours is read in key order
        // without sorting. records_failures serves the latest failures without reading the
        // records that passed.
        R"sql(
CREATE TABLE first_runs (
    station TEXT NOT NULL,
    device_key TEXT NOT NULL,
    record_id TEXT NOT NULL,
    started_ms BIGINT NOT NULL,
    passed INTEGER NOT NULL,
    PRIMARY KEY (station, device_key));
CREATE INDEX first_runs_by_record ON first_runs (record_id);
CREATE TABLE yield_hours (
    station TEXT NOT NULL,
    hour_ms BIGINT NOT NULL,
    devices BIGINT NOT NULL,
    first_passed BIGINT NOT NULL,
    PRIMARY KEY (hour_ms, station));
CREATE INDEX records_by_station_serial ON records (station, serial, started_ms);
CREATE INDEX records_failures ON records (started_ms, id) WHERE outcome <> 'passed';
INSERT INTO first_runs (station, device_key, record_id, started_ms, passed)
SELECT station, device_key, id, started_ms, passed FROM (
    SELECT station, device_key, id, started_ms, passed,
           ROW_NUMBER() OVER (PARTITION BY station, device_key ORDER BY started_ms, id) AS n
    FROM (SELECT station, id, started_ms,
                 CASE WHEN serial <> '' THEN 's:' || serial
                      ELSE 'r:' || id END AS device_key,
                 CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END AS passed
          FROM records) AS keyed) AS ranked
WHERE n = 1;
INSERT INTO yield_hours (station, hour_ms, devices, first_passed)
SELECT station, (started_ms / 3600000) * 3600000, COUNT(*), SUM(passed)
FROM first_runs GROUP BY station, (started_ms / 3600000) * 3600000;
)sql",
        // 5: the first-pass yield counts devices known by a serial number only; an attempt without
        // one is counted apart (a device that failed before it was numbered and passed on a retry
        // is one device, not two). And device and user text that was not valid UTF-8 is kept as
        // given in raw_text (see sql_store.cpp), the fields themselves being made valid.
        R"sql(
ALTER TABLE yield_hours ADD COLUMN unnumbered BIGINT NOT NULL DEFAULT 0;
ALTER TABLE records ADD COLUMN raw_text TEXT NOT NULL DEFAULT '';
DELETE FROM first_runs WHERE device_key LIKE 'r:%';
DELETE FROM yield_hours;
INSERT INTO yield_hours (station, hour_ms, devices, first_passed, unnumbered)
SELECT station, hour_ms, SUM(devices), SUM(passed), SUM(unnumbered) FROM (
    SELECT station, (started_ms / 3600000) * 3600000 AS hour_ms, 1 AS devices, passed,
           0 AS unnumbered
    FROM first_runs
    UNION ALL
    SELECT station, (started_ms / 3600000) * 3600000, 0, 0, 1 FROM records WHERE serial = ''
) AS counted GROUP BY station, hour_ms;
)sql",
        // 6: where numbers came from. store_identity holds an id made with the store (filled in
        // by UpgradeSchema), so that a store made again under the same name is another store;
        // `origin` names the store a stage's block was reserved on, so that a block of another
        // store is never numbered from; known_servers, in a stage, the identity each server
        // address had when last reached.
        R"sql(
CREATE TABLE store_identity (id TEXT NOT NULL);
CREATE TABLE known_servers (url TEXT PRIMARY KEY, identity TEXT NOT NULL);
ALTER TABLE pool_numbers ADD COLUMN origin TEXT NOT NULL DEFAULT '';
)sql",
    };
    return steps;
}

}  // namespace

int LatestSchemaVersion() { return static_cast<int>(Steps().size()); }

namespace {

// The version schema_version holds, checked; nullopt when the table is missing or empty (a new
// store).
Result<std::optional<int>> StoredVersion(Connection& c, int latest) {
    std::vector<Row> rows;
    if (Status s = c.Exec("SELECT version FROM schema_version", {}, &rows); !s.ok()) return s;
    if (rows.empty()) return std::optional<int>();
    const std::string text = rows[0].Text(0);
    int64_t version = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
    if (rows.size() > 1 || rows[0].IsNull(0) || ec != std::errc() ||
        end != text.data() + text.size() || version < 0) {
        return Status::Error(Errc::kDamaged,
                             "the store's schema version is \"" + text +
                                 (rows.size() > 1 ? "\" among others" : "\"") +
                                 ", which no program writes: the store is damaged; it was left "
                                 "untouched");
    }
    if (version > latest) {
        return Status::Error(Errc::kTooNew, "the store is at schema version " +
                                                std::to_string(version) +
                                                ", newer than this program's " +
                                                std::to_string(latest) + "; it was left untouched");
    }
    return std::optional<int>(static_cast<int>(version));
}

}  // namespace

Result<int> UpgradeSchema(Connection& c, int target, bool read_only) {
    const int latest = LatestSchemaVersion();
    if (target <= 0 || target > latest) target = latest;
    // A look first, without a write: a store that is current is opened as it is, so that a
    // read-only file or database role can read it.
    {
        auto seen = StoredVersion(c, latest);
        if (seen.ok() && seen.value() && *seen.value() >= target) return *seen.value();
        if (!seen.ok() && seen.status().code != Errc::kFailed) return seen.status();
        if (read_only) {
            // A reader makes nothing: a store not made yet is kNotFound (the caller may make it
            // by opening it for writing); one of an older program waits for a writer.
            if (!seen.ok() || !seen.value()) {
                return Status::Error(Errc::kNotFound, "holds no records store yet");
            }
            return Status::Error(Errc::kFailed,
                                 "the store is at schema version " + std::to_string(*seen.value()) +
                                     ", older than this program's " + std::to_string(target) +
                                     "; reading changes nothing, so it is upgraded by the first "
                                     "command that writes (for example qvctl pool show, or a job)");
        }
    }
    Transaction t(c);
    if (Status s = t.BeginSchemaChange(); !s.ok()) return s;
    if (Status s =
            c.ExecScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        !s.ok()) {
        return s;
    }
    // Again inside the transaction: another process may have upgraded meanwhile.
    auto stored = StoredVersion(c, latest);
    if (!stored.ok()) return stored.status();
    int version = 0;
    if (stored.value()) {
        version = *stored.value();
    } else if (Status s = c.Exec("INSERT INTO schema_version (version) VALUES (0)", {}); !s.ok()) {
        return s;
    }
    for (int v = version; v < target; ++v) {
        if (Status s = c.ExecScript(Steps()[v]); !s.ok()) {
            s.message =
                "upgrading the schema to version " + std::to_string(v + 1) + ": " + s.message;
            return s;
        }
        if (v + 1 == kIdentityVersion) {
            Status s = c.Exec("INSERT INTO store_identity (id) VALUES (?)", {NewRecordId()});
            if (!s.ok()) return s;
        }
    }
    if (target > version) {
        if (Status s = c.Exec("UPDATE schema_version SET version = ?", {int64_t{target}});
            !s.ok()) {
            return s;
        }
        version = target;
    }
    if (Status s = t.Commit(); !s.ok()) return s;
    return version;
}

}  // namespace records::internal
