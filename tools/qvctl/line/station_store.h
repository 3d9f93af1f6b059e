// A station's view of the records store: where its records go, where its serial numbers come
// from, and where the live state of its ports is shown.
//
// The store is a SQLite file for one bench, or a shared PostgreSQL server for a line. With a
// shared server the station keeps a local stage (a SQLite file of its own): records that cannot
// reach the server wait there and are forwarded, each once, by Sync(); numbers come from the
// server, or from a block the station reserved beforehand while the server is away.
//
// Every method may be called from any thread. A call to the server is never made with the
// station's mutex held: each call borrows a connection of its own (a records::Store is one
// connection, used by one thread at a time) and gives it back after. The mutex guards the stage
// (local, never hangs on the network) and the station's notes of the server. Every call to the
// server is bounded (StationConfig::bounds); one past its bound counts as the server away, and
// jobs go on from the station's block.
//
// Serial numbers never reach two devices: a block in the stage carries the identity of the server
// it was reserved on (records::Store::Identity), and numbers come only from blocks of the server
// the station is configured for, as last reached; before numbering from its blocks the station
// checks them against the server's states, so a stage restored from a backup does not hand out a
// number the server knows as used or void.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/records/store.h"
#include "line/job_log.h"

namespace qvctl {

struct StationConfig {
    std::string records_url;  // empty: records::DefaultUrl()
    std::string stage_url;    // empty: a SQLite file per station beside the default store
    StationInfo who;
    records::CallBounds bounds;  // every call to the server
};

// A number handed to one device, and where it was taken from.
struct TakenNumber {
    records::Number number;
    bool from_block = false;  // from the station's block in the stage (the server was away)
};

class StationStore {
public:
    // Opens the store (and with a shared server the stage). A server that does not answer is no
    // failure: the station works from its stage and tries the server again later. Fails for a bad
    // address, a stage that cannot be opened, or a store written by a newer program.
    static records::Result<std::unique_ptr<StationStore>> Open(const StationConfig& config);

    const StationInfo& who() const { return who_; }
    // True when the store is a shared server (and a stage is kept).
    bool shared() const { return stage_ != nullptr; }

    // Opens a job's record before its first byte reaches a device: in the stage (or the local
    // store), saying "interrupted" until Keep() replaces it with the job's end. A job that is
    // killed leaves it so; CloseInterrupted() closes it at the next run.
    records::Status OpenJob(const records::Record& open);
    // Keeps a job's record: in the store; on any failure there in the stage (forwarded later).
    // `staged` tells which. An error only when the record is kept nowhere.
    records::Status Keep(const records::Record& record, bool* staged = nullptr);
    // Closes the open records of this station's jobs whose process is gone (killed): each keeps
    // its "interrupted" and gets an end. How many were closed.
    int CloseInterrupted();

    // Checks, before any device is touched, that numbers of `pool` can be handed out: the pool
    // exists and has a number left, or the server is away and the station holds numbers of it.
    // With `reserve` > 0 and a server that answers, first tops up the station's block so that it
    // holds at least `reserve` numbers not taken. The error tells the user what to do.
    records::Status PrepareNumbering(const std::string& pool, int64_t reserve);
    // Reserves the next number for a device: from the server, else from the station's block.
    records::Result<TakenNumber> Take(const std::string& pool, const std::string& device_id);
    // The number was written and read back: used by `record_id`. While the server is away the
    // mark waits in the stage and is forwarded with the records.
    records::Status Confirm(const TakenNumber& taken, const std::string& record_id);
    // The number may have reached the device but was not confirmed: never handed out again.
    records::Status Void(const TakenNumber& taken);

    // Forwards the stage to the server (a no-op without one); the report says what moved.
    records::ForwardReport Sync();

    // Replaces the live state of the station's port (the station is filled in). Dropped while the
    // server is away: the state is of the moment only.
    records::Status PublishLive(records::LiveState state);

    // The store itself, for the commands that read and manage it (records, pool), used by one
    // thread while `lock` (from Lock()) is held. Null while the server is away; `why` says why.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
    records::Store* Main(std::unique_lock<std::mutex>& lock, std::string* why);

private:
    using StorePtr = std::unique_ptr<records::Store>;
    StationStore() = default;
    // A connection to the store for one call, made if none is idle (the server's at most every
    // kRetry after it went away); null while the server is away. Lets go of `lock` while it
    // connects.
    StorePtr Borrow(std::unique_lock<std::mutex>& lock);
    // Takes back a borrowed connection after a call that ended with `s`.
    void GiveBack(std::unique_lock<std::mutex>& lock, StorePtr store, const records::Status& s);
    // Notes that the server went away when `s` says so (or may have: an unknown outcome); true
    // then. Needs the lock.
    bool WentAway(const records::Status& s);
    // A mark for a number of the server's, kept in the stage until it can be forwarded: the
    // number and its state in one transaction. Needs the lock.
    records::Status DeferMark(const TakenNumber& taken, records::NumberState state,
                              const std::string& record_id);
    // Brings the stage's blocks of `pool` up to what the server knows of their numbers (a stage
    // restored from a backup holds numbers as free that were handed out since).
    records::Status Reconcile(records::Store& server, const std::string& pool);

    static constexpr std::chrono::seconds kRetry{5};

    StationInfo who_;
    std::string records_url_;
    std::string server_key_;  // the server's address as the stage notes it (no password)
    records::CallBounds bounds_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<StorePtr> idle_;  // connections to the store not in use
    StorePtr main_;               // the connection Main() handed out
    StorePtr stage_;              // only with a shared server
    std::string origin_;          // the server's identity when last reached; empty: never reached
    std::string away_why_;
    std::chrono::steady_clock::time_point retry_at_{};
    std::map<std::string, records::PoolSettings> specs_;  // pools prepared for numbering
};

// The stage of a station: "sqlite:<data>/qvctl/stage-<station>.db" beside the default store.
std::string DefaultStageUrl(const std::string& station);

}  // namespace qvctl
