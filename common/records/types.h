// The rows the records store keeps: a record per device and job, serial number pools and their
// numbers, and the live state of each station's ports. Times are milliseconds since the Unix
// epoch (UTC), as the station's wall clock gave them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace records {

// An image written to the device.
struct Image {
    std::string name;
    int64_t size = 0;
    std::string sha256;  // 64 hex digits
};

// One step of a job ("connect", "flash", "serial", "qc", ...) with its outcome.
struct Step {
    std::string name;
    std::string outcome;  // "passed", "failed", "skipped", ...
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
    int retries = 0;
};

// What one job did to one device. `id` is a UUID the station makes (NewRecordId()), so a record
// that reaches the store twice is kept once.
struct Record {
    std::string id;
    std::string station;
    std::string operator_name;
    std::string port;
    std::string device_id;
    std::string serial;
    std::string version_before;
    std::string version_after;
    std::vector<Image> images;
    std::vector<Step> steps;
    std::string qc_verdict;
    std::string qc_report;
    std::string outcome;  // "passed", "failed", "aborted", ...
    std::string reason;   // why it did not pass; empty when it did
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
    // The fields above that were not valid UTF-8 as given, as "field=HEX" lines (the bytes in
    // hex); the fields themselves hold them with each invalid byte as U+FFFD. Set by the store.
    std::string raw_text;
};

// Filters for finding records; empty fields do not filter. Newest first (by start time).
struct Query {
    std::string serial;
    std::string device_id;
    std::string station;
    std::string outcome;
    std::optional<int64_t> from_ms;  // started at or after
    std::optional<int64_t> to_ms;    // started before
    int limit = 100;                 // 0: all
};

// A serial number pool: numbers first..last, shown as prefix + number padded with zeros to width.
struct PoolSettings {
    std::string name;
    std::string prefix;
    int64_t first = 1;
    int64_t last = 0;
    int width = 1;
};

// What a number in a pool is now. A number never goes back to free: a void number may have
// reached a device and is never handed out again.
enum class NumberState {
    kBlock,     // held in a station's block, not yet taken
    kReserved,  // handed to a device, not yet confirmed
    kUsed,      // written, read back and recorded
    kVoid,      // sent but not confirmed
};
const char* ToString(NumberState state);
std::optional<NumberState> ParseNumberState(const std::string& text);

struct PoolCounts {
    PoolSettings settings;
    bool imported = false;  // here as blocks of a shared pool only (see Store::ImportBlock)
    int64_t free = 0;
    int64_t in_blocks = 0;  // held in stations' blocks, not yet taken
    int64_t reserved = 0;
    int64_t used = 0;
    int64_t void_count = 0;
    std::optional<int64_t> next_free;  // none when the pool is exhausted
};

// One number that has left the free part of its pool.
struct Number {
    std::string pool;
    int64_t number = 0;
    std::string serial;  // as written to the device
    NumberState state = NumberState::kReserved;
    std::string station;
    std::string device_id;
    std::string record_id;  // set once used
    int64_t updated_ms = 0;
    bool forwarded = false;  // its state has reached the shared store (a local stage's block)
    std::string origin;      // a stage's block: the identity of the store it was reserved on
};

// Numbers first..last of a pool held for one station, to number devices while the shared server
// is away. The pool's settings travel with it so a local store can take numbers from it alone.
struct Block {
    PoolSettings settings;
    std::string station;
    int64_t first = 0;
    int64_t last = 0;
    std::string origin;  // Store::Identity() of the store that reserved it
};

// What a station's port is doing now, for the dashboard.
struct LiveState {
    std::string station;
    std::string port;
    std::string device_id;
    std::string step;
    int progress = 0;     // percent, 0..100
    std::string outcome;  // empty while running
    int64_t updated_ms = 0;
};

// The first-pass yield of one station in one hour. A device counts at a station once, in the hour
// of its first record there; it passed first time when that record passed. A device is known by
// its serial number (its device id names only the model); a record without one is an attempt
// counted apart, in `unnumbered`, and not as a device: the device it was may be counted already.
struct HourYield {
    std::string station;
    int64_t hour_ms = 0;  // start of the hour (UTC)
    int64_t devices = 0;
    int64_t first_passed = 0;
    int64_t unnumbered = 0;  // records without a serial number begun in the hour
};

// Which hours to show; empty fields do not filter.
struct YieldQuery {
    std::string station;
    std::optional<int64_t> from_ms;  // hours starting at or after
    std::optional<int64_t> to_ms;    // hours starting before
};

// The number as written to a device: "Z31A0000042".
std::string FormatSerial(const PoolSettings& settings, int64_t number);

}  // namespace records
