// The records as `qvctl records` shows them: a table for people, JSON or CSV for programs; and
// the times its filters take.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/records/types.h"

namespace qvctl {

// "2024-05-01T10:20:30Z" (UTC).
std::string FormatUtc(int64_t ms);
// A time a filter takes, in milliseconds since the epoch: "2024-05-01", "2024-05-01T10:20",
// "2024-05-01T10:20:30" or with "Z" (all UTC), or an age ("90s", "30m", "8h", "7d": that long
// before `now_ms`). Nothing for anything else.
std::optional<int64_t> ParseTime(const std::string& text, int64_t now_ms);

nlohmann::json RecordJson(const records::Record& r);
// Started, station, port, device ID, serial number, outcome and reason, one line a record.
std::string FormatRecordTable(const std::vector<records::Record>& records);
// A header line and one line a record (RFC 4180 quoting); images as "name size sha256" and
// steps as "name outcome", each list joined with "; ".
std::string FormatRecordCsv(const std::vector<records::Record>& records);

}  // namespace qvctl
