// The records store of a production line: a record of every device a station touches, serial
// numbers from pools that many stations share, and the live state of every port.
//
//   auto store = records::Open("sqlite:/var/lib/line/records.db");   // or "postgresql://..."
//   if (!store.ok()) fail(store.status().message);
//   auto n = store.value()->Reserve("Z31A", "bench-2", "0x1234abcd");  // one number, once
//
// Two back ends behind one interface: SQLite for one bench (a file, made on first use, nothing to
// set up) and PostgreSQL for a line whose stations share a server. Both keep the same versioned
// schema and bring it up to date when opened.
//
// A Store is one connection: use it from one thread at a time, and open a new one in a child
// process after fork().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/records/status.h"
#include "common/records/types.h"

namespace records {

// How long a call to a store's server may take, on this side. A call past its bound drops the
// connection (the next call makes a new one) and reports kUnreachable, or kUnknown where the
// server may have done it (a COMMIT, a statement outside a transaction).
struct CallBounds {
    std::chrono::milliseconds connect{5000};     // per host; the URI's connect_timeout wins
    std::chrono::milliseconds statement{10000};  // every statement and every COMMIT
};

class Store {
public:
    virtual ~Store() = default;

    // The address the store was opened with, any password left out.
    virtual std::string Url() const = 0;
    // The schema version the store holds (after the upgrade done on open).
    virtual Result<int> SchemaVersion() = 0;
    // Who this store is, to tell it from another one at the same address: an id made with the
    // store, and on PostgreSQL the server's system identifier and the database's name.
    virtual Result<std::string> Identity() = 0;
    // The identity a server address had when last reached (a stage remembers it for when the
    // server is away); empty when never noted.
    virtual Status NoteServer(const std::string& url, const std::string& identity) = 0;
    virtual Result<std::string> NotedServer(const std::string& url) = 0;

    // --- Records ---
    // Keeps a record with its images and steps, all or nothing. A record whose id is already
    // stored is left as it is: the result is false then, true when it was added now. An open
    // record (IsOpen: a job still running, or killed) is the exception: a record of its id
    // replaces it. kBadInput when the id is not a UUID or a required field (station, outcome) is
    // empty.
    virtual Result<bool> Add(const Record& record) = 0;
    // The records that match every filter given, newest first, with images and steps.
    virtual Result<std::vector<Record>> Find(const Query& query) = 0;
    // Removes a record with its images and steps (the local stage, once forwarded). Removing a
    // record that is not there is not an error.
    virtual Status Remove(const std::string& record_id) = 0;

    // --- Serial number pools ---
    // Creates a pool. Creating it again with the same settings is no error; kExists when a pool
    // of that name has other settings; kBadInput for an empty name, last < first, a negative
    // first, or a last that does not fit `width` digits.
    virtual Status CreatePool(const PoolSettings& settings) = 0;
    // The pool's counts and next free number; kNotFound for an unknown pool.
    virtual Result<PoolCounts> ShowPool(const std::string& name) = 0;
    // The names of every pool here, imported ones included, in name order.
    virtual Result<std::vector<std::string>> ListPools() = 0;
    // Reserves the next free number for a device, in one transaction: no number is handed out
    // twice, also to many processes at once. kExhausted when none is left.
    virtual Result<Number> Reserve(const std::string& pool, const std::string& station,
                                   const std::string& device_id) = 0;
    // Marks a reserved number used by the record that confirmed it. Doing it again with the same
    // record is no error; kConflict for a number that is void, free, still in a block, or used by
    // another record.
    virtual Status MarkUsed(const std::string& pool, int64_t number,
                            const std::string& record_id) = 0;
    // Marks a reserved number void: it may have reached a device but was not confirmed, so it
    // is never handed out again. kConflict for a number that is used, free or in a block.
    virtual Status MarkVoid(const std::string& pool, int64_t number) = 0;
    // Holds the next `count` free numbers for a station, for when the server is away.
    virtual Result<Block> ReserveBlock(const std::string& pool, const std::string& station,
                                       int64_t count) = 0;
    // Keeps a block reserved elsewhere (on the shared server) in this store, making the pool
    // here if needed; this store then hands out its numbers with TakeFromBlock only, never with
    // Reserve. Importing the same block again is no error. With `mark` (a used or void number of
    // the block) the number is brought to that state in the same transaction.
    virtual Status ImportBlock(const Block& block, const Number* mark = nullptr) = 0;
    // Reserves the lowest number left in the station's block for a device; with `origin` only
    // from blocks reserved on that store. kExhausted when the station holds no such number.
    virtual Result<Number> TakeFromBlock(const std::string& pool, const std::string& station,
                                         const std::string& device_id,
                                         const std::optional<std::string>& origin = {}) = 0;
    // How many numbers of the station's blocks are not taken, with `origin` only of blocks
    // reserved on that store.
    virtual Result<int64_t> BlockLeft(const std::string& pool, const std::string& station,
                                      const std::optional<std::string>& origin = {}) = 0;
    // The numbers of a pool that left the free part, lowest first; all states when `states` is
    // empty.
    virtual Result<std::vector<Number>> ListNumbers(const std::string& pool,
                                                    const std::vector<NumberState>& states) = 0;
    // Brings a number to the state another store reached for it (a station's stage reporting a
    // number of its block used or void). No error when it is there already; kConflict when the
    // number is here in a state the other cannot follow from (used by another record, void).
    virtual Status ApplyNumber(const Number& number) = 0;
    // Notes that the shared store knows the state of a number of an imported block (the local
    // stage after forwarding). The number stays here, so that importing its block again never
    // hands it out again. kConflict for a pool made here rather than imported.
    virtual Status MarkForwarded(const std::string& pool, int64_t number) = 0;

    // --- The line's dashboard ---
    // First-pass yield per station and hour, by station and then hour. Kept up to date as records
    // are added and removed, so that it costs the same with a year of records.
    virtual Result<std::vector<HourYield>> YieldByHour(const YieldQuery& query) = 0;
    // The latest records that did not pass (any outcome but "passed"), newest first, with their
    // steps; one station's when `station` is not empty. kBadInput for a limit below 1.
    virtual Result<std::vector<Record>> LatestFailures(const std::string& station, int limit) = 0;

    // --- Live state ---
    // Replaces the state of the station's port. kBadInput for a progress outside 0..100.
    virtual Status UpsertLive(const LiveState& state) = 0;
    // Every port's state, by station and port; one station's when `station` is not empty.
    virtual Result<std::vector<LiveState>> ListLive(const std::string& station) = 0;
};

// What the opener means to do with a store.
enum class Access {
    kWrite,  // records, numbers, live state: the store and its schema are made or upgraded
    kRead,   // reading only (the dashboard): nothing is changed; kNotFound when the store is not
             // there yet, kFailed when it is of an older schema version. PostgreSQL's session is
             // read-only
};

// Opens the store at `url`, making and upgrading its schema as needed. A store whose schema is
// current is opened without a write, so a read-only file or database role can read it:
//   "sqlite:PATH"                 a file, its folder made if missing ("sqlite::memory:" too); a
//                                 new file is made readable by its owner only. SQLite's URI form
//                                 ("sqlite:file:...?mode=...") is refused
//   "postgresql://..." or "postgres://..."   a PostgreSQL connection URI (libpq's form)
//   ""                            DefaultUrl()
// kBadUrl for any other form or a malformed URI, kUnreachable when the server does not answer
// within its connect time-out (5 s unless the URI sets connect_timeout), kTooNew for a store
// written by a newer program, kDamaged for a store that is not one or is damaged (left untouched).
Result<std::unique_ptr<Store>> Open(const std::string& url, Access access = Access::kWrite,
                                    CallBounds bounds = {});
inline Result<std::unique_ptr<Store>> Open(const std::string& url, CallBounds bounds) {
    return Open(url, Access::kWrite, bounds);
}

// True for a status that says the server may be away: unreachable, or an outcome unknown.
inline bool IsAway(const Status& s) {
    return s.code == Errc::kUnreachable || s.code == Errc::kUnknown;
}

// "sqlite:$XDG_DATA_HOME/qvctl/records.db" (XDG_DATA_HOME defaulting to ~/.local/share).
std::string DefaultUrl();

// A new random record id (UUID version 4, lower case).
std::string NewRecordId();

// A record opened when its job began and not closed since: the job still runs, or it was killed.
// It says "interrupted" until its job closes it or the next run does (then it has an end time).
inline bool IsOpen(const Record& r) { return r.outcome == "interrupted" && r.ended_ms == 0; }

// What a forwarding moved.
struct ForwardReport {
    int records = 0;  // records now in the target that were only in the stage
    int numbers = 0;  // block numbers whose state reached the target
    Status status;    // the first failure; what came before it was forwarded
    // Records the target refused (its reason after the id): they stay in the stage, and
    // forwarding went on with the others.
    std::vector<std::string> refused;
    int open = 0;  // open records left in the stage (their jobs still run)
};

// Moves every closed record of the local stage `from` to `to`, and the used and void numbers of
// the stage's blocks reserved on `to` (or of unknown origin). Each item is added to `to` first and
// only then removed from `from`, and adding is idempotent by record id, so a run that stops
// anywhere (a crash, the server going away) is finished by the next without losing or doubling
// anything. A record `to` refuses for itself (not because it is away or busy) is set aside in the
// stage and reported; the others go on. `after_add`, when set, runs between the two steps (tests
// stop there).
ForwardReport ForwardStaged(
    Store& from, Store& to,
    const std::function<void(const std::string& record_id)>& after_add = {});

}  // namespace records
