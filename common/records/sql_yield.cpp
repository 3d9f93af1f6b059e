// First-pass yield over SQL. Counting first runs among a year of records on every look would cost
// seconds, so two summaries follow the records: first_runs, each device's first record at each
// station, and yield_hours, how many devices had their first run at a station in an hour and how
// many of those passed. Add and Remove keep them in their own transaction, so that the summaries
// never disagree with the records, also when records arrive late and out of order (a station's
// stage forwarded the next day).
#include <algorithm>

#include "common/records/sql_store.h"

namespace records::internal {
namespace {

constexpr int64_t kHourMs = 3600000;

// The name a device is counted under; schema step 4 makes the same from the records stored. The
// serial number tells devices apart; the device ID does not (it names the model: every device
// of a model reports the same one). A record without a serial number is counted apart.
std::string DeviceKey(const std::string& serial) { return "s:" + serial; }

// SQL's integer division, as the schema step computes the hour.
int64_t HourOf(int64_t ms) { return ms / kHourMs * kHourMs; }

// Whether run a (started, id) came before run b.
bool Earlier(int64_t a_ms, const std::string& a_id, int64_t b_ms, const std::string& b_id) {
    return a_ms < b_ms || (a_ms == b_ms && a_id < b_id);
}

}  // namespace

Status SqlStore::BumpHour(const std::string& station, int64_t started_ms, int64_t devices,
                          int64_t passed, int64_t unnumbered) {
    return c_->Exec(
        "INSERT INTO yield_hours (station, hour_ms, devices, first_passed, unnumbered) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (hour_ms, station) DO UPDATE SET "
        "devices = yield_hours.devices + excluded.devices, "
        "first_passed = yield_hours.first_passed + excluded.first_passed, "
        "unnumbered = yield_hours.unnumbered + excluded.unnumbered",
        {station, HourOf(started_ms), devices, passed, unnumbered});
}

Status SqlStore::CountFirstRun(const Record& r) {
    if (r.serial.empty()) return BumpHour(r.station, r.started_ms, 0, 0, 1);
    const std::string key = DeviceKey(r.serial);
    const int64_t passed = r.outcome == "passed" ? 1 : 0;
    int64_t added = 0;
    Status s = c_->Exec(
        "INSERT INTO first_runs (station, device_key, record_id, started_ms, passed) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (station, device_key) DO NOTHING",
        {r.station, key, r.id, r.started_ms, passed}, nullptr, &added);
    if (!s.ok()) return s;
    if (added == 1) return BumpHour(r.station, r.started_ms, 1, passed);

    // The device ran here before. The no-op update locks its row (PostgreSQL) until this
    // transaction ends, so that two late records of one device do not both replace it.
    s = c_->Exec("UPDATE first_runs SET passed = passed WHERE station = ? AND device_key = ?",
                 {r.station, key});
    if (!s.ok()) return s;
    std::vector<Row> rows;
    s = c_->Exec(
        "SELECT record_id, started_ms, passed FROM first_runs WHERE station = ? AND device_key = ?",
        {r.station, key}, &rows);
    if (!s.ok()) return s;
    if (rows.empty()) return Status::Error(Errc::kFailed, "the first run of " + key + " vanished");
    const std::string old_id = rows[0].Text(0);
    const int64_t old_ms = rows[0].Int(1);
    if (!Earlier(r.started_ms, r.id, old_ms, old_id)) return Status::Ok();
    // A record that arrived late is the device's first run here after all.
    s = c_->Exec(
        "UPDATE first_runs SET record_id = ?, started_ms = ?, passed = ? "
        "WHERE station = ? AND device_key = ?",
        {r.id, r.started_ms, passed, r.station, key});
    if (!s.ok()) return s;
    // Hours are changed in time order on every path (the new hour is the earlier one here), so
    // that two transactions never wait for each other's hour rows the other way round.
    if (s = BumpHour(r.station, r.started_ms, 1, passed); !s.ok()) return s;
    return BumpHour(r.station, old_ms, -1, -rows[0].Int(2));
}

Status SqlStore::UncountFirstRun(const std::string& record_id) {
    std::vector<Row> rows;
    // An open record (a job still running or killed) was never counted.
    Status s = c_->Exec(
        "SELECT station, started_ms FROM records WHERE id = ? AND serial = '' AND "
        "NOT (outcome = 'interrupted' AND ended_ms = 0)",
        {record_id}, &rows);
    if (!s.ok()) return s;
    if (!rows.empty()) return BumpHour(rows[0].Text(0), rows[0].Int(1), 0, 0, -1);
    s = c_->Exec(
        "SELECT station, device_key, started_ms, passed FROM first_runs WHERE record_id = ?",
        {record_id}, &rows);
    if (!s.ok() || rows.empty()) return s;
    const std::string station = rows[0].Text(0);
    const std::string key = rows[0].Text(1);
    s = c_->Exec("DELETE FROM first_runs WHERE station = ? AND device_key = ?", {station, key});
    if (!s.ok()) return s;
    if (s = BumpHour(station, rows[0].Int(2), -1, -rows[0].Int(3)); !s.ok()) return s;

    // The device's next record at the station, if any, becomes its first run there.
    std::string sql =
        "SELECT id, device_id, serial, outcome, started_ms FROM records WHERE station = ? AND "
        "id <> ? AND ";
    std::vector<Value> params = {station, record_id};
    if (key.rfind("s:", 0) == 0) {
        sql += "serial = ?";
        params.push_back(key.substr(2));
    } else {
        return Status::Ok();  // a record counted on its own has no successor
    }
    sql += " ORDER BY started_ms, id LIMIT 1";
    if (s = c_->Exec(sql, params, &rows); !s.ok() || rows.empty()) return s;
    Record next;
    next.id = rows[0].Text(0);
    next.station = station;
    next.device_id = rows[0].Text(1);
    next.serial = rows[0].Text(2);
    next.outcome = rows[0].Text(3);
    next.started_ms = rows[0].Int(4);
    return CountFirstRun(next);
}

Result<std::vector<HourYield>> SqlStore::YieldByHour(const YieldQuery& q) {
    std::string sql =
        "SELECT station, hour_ms, devices, first_passed, unnumbered FROM yield_hours "
        "WHERE (devices > 0 OR unnumbered > 0)";
    std::vector<Value> params;
    if (!q.station.empty()) {
        sql += " AND station = ?";
        params.push_back(q.station);
    }
    if (q.from_ms) {
        sql += " AND hour_ms >= ?";
        params.push_back(*q.from_ms);
    }
    if (q.to_ms) {
        sql += " AND hour_ms < ?";
        params.push_back(*q.to_ms);
    }
    // In key order, then by station here: sorting in SQL would sort every row of the range.
    sql += " ORDER BY hour_ms, station";
    std::vector<Row> rows;
    if (Status s = c_->Exec(sql, params, &rows); !s.ok()) return s;
    std::vector<HourYield> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.push_back({row.Text(0), row.Int(1), row.Int(2), row.Int(3), row.Int(4)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const HourYield& a, const HourYield& b) { return a.station < b.station; });
    return out;
}

}  // namespace records::internal
