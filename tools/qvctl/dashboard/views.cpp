/*
 * Converts store query results into the JSON bodies of the dashboard endpoints: the live state of
 * each port, first-pass yield per station-hour and per station, and the latest failed records with
 * the step that failed. Each view makes one store query and returns that query's error status
 * unchanged when it fails. WindowStart gives the start of a window of whole hours that ends with
 * the current hour.
 */
#include "views.h"

#include <map>

namespace dashboard {
namespace {

double Fraction(int64_t part, int64_t whole) {
    // A zero or negative whole gives 0.0 instead of dividing, so an hour with 0 devices has a
    // yield of 0.
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The step that made the record fail: the first that neither passed nor was skipped.
std::string FailedStep(const records::Record& r) {
    // Returns empty when there are no steps or when every step passed or was skipped.
    for (const auto& step : r.steps) {
        if (step.outcome != "passed" && step.outcome != "skipped") return step.name;
    }
    return "";
}

}  // namespace

int64_t WindowStart(int64_t now_ms, int hours) {
    // With now_ms / kHourMs = H and hours = 24, this gives (H - 23) * kHourMs, a window of 24 hour
    // buckets whose last is the current hour; hours = 1 gives the current hour's start.
    return (now_ms / kHourMs - (hours - 1)) * kHourMs;
}

records::Result<json> StateView(records::Store& store, int64_t now_ms) {
    auto live = store.ListLive("");
    if (!live.ok()) return live.status();
    json ports = json::array();
    for (const auto& l : live.value()) {
        ports.push_back({{"station", l.station},
                         {"port", l.port},
                         {"device_id", l.device_id},
                         {"step", l.step},
                         {"progress", l.progress},
                         {"outcome", l.outcome},
                         {"updated_ms", l.updated_ms}});
    }
    return json{{"now_ms", now_ms}, {"ports", ports}};
}

records::Result<json> YieldView(records::Store& store, const records::YieldQuery& query) {
    auto rows = store.YieldByHour(query);
    if (!rows.ok()) return rows.status();
    // A year holds some 70,000 station-hours: each row is built in place, field by field, rather
    // than from an initializer list, which copies every value once more.
    json hours = json::array();
    hours.get_ref<json::array_t&>().reserve(rows->size());
    struct Total {
        int64_t devices = 0, passed = 0, unnumbered = 0;
    };
    // std::map keeps stations in name order, and the stations array follows that order.
    std::map<std::string, Total> totals;
    for (const auto& y : rows.value()) {
        json& row = hours.emplace_back(json::object());
        row["station"] = y.station;
        row["hour_ms"] = y.hour_ms;
        row["devices"] = y.devices;
        row["first_passed"] = y.first_passed;
        // For example, 1 first pass out of 2 devices gives 0.5.
        row["yield"] = Fraction(y.first_passed, y.devices);
        row["unnumbered"] = y.unnumbered;
        Total& t = totals[y.station];
        t.devices += y.devices;
        t.passed += y.first_passed;
        t.unnumbered += y.unnumbered;
    }
    json stations = json::array();
    // A station's yield comes from its summed counts, not from an average of hourly yields: hours
    // of 1 of 2 and 3 of 3 give 4 of 5, which is 0.8 rather than 0.75.
    for (const auto& [station, t] : totals) {
        stations.push_back({{"station", station},
                            {"devices", t.devices},
                            {"first_passed", t.passed},
                            {"yield", Fraction(t.passed, t.devices)},
                            {"unnumbered", t.unnumbered}});
    }
    json out{{"hours", hours}, {"stations", stations}};
    // A bound the query does not set appears as null.
    out["from_ms"] = query.from_ms ? json(*query.from_ms) : json(nullptr);
    out["to_ms"] = query.to_ms ? json(*query.to_ms) : json(nullptr);
    return out;
}

records::Result<json> FailuresView(records::Store& store, const std::string& station, int limit) {
    auto found = store.LatestFailures(station, limit);
    if (!found.ok()) return found.status();
    json failures = json::array();
    for (const auto& r : found.value()) {
        failures.push_back({{"id", r.id},
                            {"station", r.station},
                            {"operator", r.operator_name},
                            {"port", r.port},
                            {"device_id", r.device_id},
                            {"serial", r.serial},
                            {"outcome", r.outcome},
                            {"reason", r.reason},
                            {"step", FailedStep(r)},
                            {"started_ms", r.started_ms},
                            {"ended_ms", r.ended_ms}});
    }
    return json{{"failures", failures}};
}

}  // namespace dashboard
