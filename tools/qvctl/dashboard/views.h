// What the dashboard shows, read from the records store as JSON: the live state of every port,
// the first-pass yield per station and hour, and the latest failures. The page and the JSON
// endpoints show the same objects.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/records/store.h"

namespace dashboard {

using nlohmann::json;

// {"now_ms", "ports": [{station, port, device_id, step, progress, outcome, updated_ms}]}
records::Result<json> StateView(records::Store& store, int64_t now_ms);

// The hours from..to (a window of hours ending with the current one when not given):
// {"from_ms", "to_ms", "hours": [{station, hour_ms, devices, first_passed, yield, unnumbered}],
//  "stations": [{station, devices, first_passed, yield, unnumbered}]}, yield a fraction 0..1;
// devices are those known by serial number, `unnumbered` the attempts without one.
records::Result<json> YieldView(records::Store& store, const records::YieldQuery& query);

// {"failures": [{id, station, operator, port, device_id, serial, outcome, reason, step,
//  started_ms, ended_ms}]}, newest first; `step` is the first step that did not pass.
records::Result<json> FailuresView(records::Store& store, const std::string& station, int limit);

// The start of the window of `hours` hours that ends with the hour holding now_ms.
int64_t WindowStart(int64_t now_ms, int hours);
constexpr int64_t kHourMs = 3600000;

}  // namespace dashboard
