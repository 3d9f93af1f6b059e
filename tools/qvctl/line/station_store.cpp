/*
 * Puts a station's records, live states and serial numbers into the store a URL names; for a
 * PostgreSQL server a local stage store is kept too, so jobs go on while the server is away.
 * Server connections are pooled in idle_: Borrow hands one out or opens one, and with a stage
 * waits kRetry after a failure before trying again; GiveBack pools it again unless its status says
 * the server went away. mutex_ guards the pool, the away state, origin_ and specs_, and is
 * released around most server calls. Numbers come from the server when it answers, otherwise from
 * the stage's block for origin_.
 */
#include "line/station_store.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace qvctl {

using records::Errc;
using records::Result;
using records::Status;

namespace {

bool IsServerUrl(const std::string& url) {
    // Only these two schemes count as a server; any other URL is opened as the main store, with no
    // stage.
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// A station name as part of a file name: letters, digits, '.', '-' and '_' kept.
std::string FileSafe(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    }
    // A leading "_" keeps the name from being empty or starting with a dot: "" gives "_", ".x"
    // gives "_.x".
    if (out.empty() || out[0] == '.') out = "_" + out;
    return out;
}

}  // namespace

std::string DefaultStageUrl(const std::string& station) {
    std::string url = records::DefaultUrl();
    const std::string file = "records.db";
    // Only a trailing "records.db" is cut off, so ".../records.db" gives ".../stage-<station>.db";
    // a URL ending otherwise gets the stage name appended as it is.
    if (url.size() > file.size() && url.compare(url.size() - file.size(), file.size(), file) == 0) {
        url.erase(url.size() - file.size());
    }
    return url + "stage-" + FileSafe(station) + ".db";
}

Result<std::unique_ptr<StationStore>> StationStore::Open(const StationConfig& config) {
    std::unique_ptr<StationStore> store(new StationStore);
    store->who_ = config.who;
    store->bounds_ = config.bounds;
    store->records_url_ = config.records_url.empty() ? records::DefaultUrl() : config.records_url;
    // Only a server gets a stage; a local store is the main store itself.
    if (IsServerUrl(store->records_url_)) {
        const std::string stage_url =
            config.stage_url.empty() ? DefaultStageUrl(config.who.station) : config.stage_url;
        auto stage = records::Open(stage_url);
        if (!stage.ok()) {
            return Status::Error(stage.status().code,
                                 "the station's stage: " + stage.status().message);
        }
        store->stage_ = std::move(stage.value());
        // The address as a key, without the secrets it may hold.
        char key[32];
        std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(store->records_url_));
        store->server_key_ = key;
        auto noted = store->stage_->NotedServer(store->server_key_);
        // The identity last seen from this server seeds origin_, so blocks reserved in an earlier
        // run can be numbered from even if the server is away now.
        if (noted.ok()) store->origin_ = noted.value();
    }
    std::unique_lock lock(store->mutex_);
    StorePtr main = store->Borrow(lock);
    // Without a stage an unreachable store fails Open; with one, Open succeeds and the station
    // starts from the stage.
    if (!main) {
        if (!store->stage_) return Status::Error(Errc::kUnreachable, store->away_why_);
        return store;  // the server is away: the station works from its stage
    }
    // The connection opened here goes straight into the pool for the first call that needs one.
    store->idle_.push_back(std::move(main));
    lock.unlock();
    return store;
}

StationStore::StorePtr StationStore::Borrow(std::unique_lock<std::mutex>& lock) {
    if (!idle_.empty()) {
        StorePtr s = std::move(idle_.back());
        idle_.pop_back();
        return s;
    }
    const auto now = std::chrono::steady_clock::now();
    // With a stage, a failed server is not tried again before retry_at_; without one every call
    // tries, as there is nothing to fall back to.
    if (stage_ && now < retry_at_) return nullptr;
    // The lock is dropped while connecting, so other threads keep using the pool and the stage
    // meanwhile.
    lock.unlock();
    auto opened = records::Open(records_url_, bounds_);
    std::string identity;
    // The identity is read only when a stage exists, since only stage blocks depend on which
    // server issued them; a failed read counts as a failed open.
    if (opened.ok() && stage_) {
        auto id = opened.value()->Identity();
        if (id.ok()) {
            identity = id.value();
        } else {
            opened = id.status();
        }
    }
    lock.lock();
    // A failed open sets away_why_ and retry_at_ even without a stage, where only away_why_ is
    // read afterwards.
    if (!opened.ok()) {
        // Whatever kept the server from answering, the station goes on from its stage.
        away_why_ = opened.status().message;
        retry_at_ = std::chrono::steady_clock::now() + kRetry;
        return nullptr;
    }
    // A new or changed identity is noted in the stage under server_key_, so the next run starts
    // with it.
    if (!identity.empty() && identity != origin_) {
        origin_ = identity;
        stage_->NoteServer(server_key_, identity);
    }
    return std::move(opened.value());
}

void StationStore::GiveBack(std::unique_lock<std::mutex>& lock, StorePtr store, const Status& s) {
    // Callers may hand the lock over released; it is taken again before the pool or the away state
    // changes.
    if (!lock.owns_lock()) lock.lock();
    // A connection whose call reported the server away is dropped rather than pooled.
    if (WentAway(s)) return;  // the connection goes with it
    idle_.push_back(std::move(store));
}

bool StationStore::WentAway(const Status& s) {
    // Without a stage an away status is not recorded, and the connection goes back to the pool.
    if (!records::IsAway(s) || !stage_) return false;
    // The other idle connections are dropped too, as they lead to the same server.
    idle_.clear();
    away_why_ = s.message;
    retry_at_ = std::chrono::steady_clock::now() + kRetry;
    return true;
}

namespace {

// An open record names the process that opened it, so that the next run tells a job that still
// runs (another command of the station) from one that was killed.
constexpr const char* kProcessMark = " (qvctl process ";

bool OpenRecordOrphaned(const records::Record& open) {
    const size_t at = open.reason.rfind(kProcessMark);
    // A record without a process mark, or with an unreadable pid, counts as orphaned.
    if (at == std::string::npos) return true;
    const long pid = std::strtol(open.reason.c_str() + at + std::strlen(kProcessMark), nullptr, 10);
    if (pid <= 0) return true;
    // The record was opened by this very process, so its job is still running here.
    if (pid == static_cast<long>(getpid())) return false;
    // Signal 0 only tests for the process; only ESRCH, no such process, counts as gone, so a
    // permission error keeps the record open.
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string ClosedReason(const std::string& open_reason) {
    std::string reason = open_reason;
    const size_t at = reason.rfind(kProcessMark);
    // The mark and everything after it are dropped: "interrupted: ... (qvctl process 4242)"
    // becomes "interrupted: ...; its station stopped".
    if (at != std::string::npos) reason.erase(at);
    return reason + "; its station stopped";
}

}  // namespace

Status StationStore::OpenJob(const records::Record& given) {
    records::Record open = given;
    // The pid goes at the very end so that OpenRecordOrphaned finds it with rfind.
    open.reason += kProcessMark + std::to_string(getpid()) + ")";
    std::unique_lock lock(mutex_);
    // With a stage the open record goes only there, under the lock, without any server call.
    if (stage_) return stage_->Add(open).status();
    // The local store: a file, as near as the stage would be.
    StorePtr main = Borrow(lock);
    if (!main) return Status::Error(Errc::kUnreachable, away_why_);
    auto added = main->Add(open);
    GiveBack(lock, std::move(main), added.status());
    return added.status();
}

Status StationStore::Keep(const records::Record& record, bool* staged) {
    std::unique_lock lock(mutex_);
    if (staged) *staged = false;
    // The status returned when Borrow gives nothing: unreachable, with the latest away reason.
    Status server_status = Status::Error(Errc::kUnreachable, away_why_);
    if (StorePtr server = Borrow(lock)) {
        lock.unlock();
        auto added = server->Add(record);
        GiveBack(lock, std::move(server), added.status());
        if (added.ok()) {
            // The job's open record in the stage is done with; one left behind (a crash here) is
            // closed and forwarded later, and the server keeps this one.
            if (stage_) stage_->Remove(record.id);
            return Status::Ok();
        }
        server_status = added.status();
    }
    // Without a stage a server failure is final.
    if (!stage_) return server_status;
    if (staged) *staged = true;
    // Any server failure, away or not, ends with the record kept in the stage.
    auto kept = stage_->Add(record);
    if (kept.ok()) return Status::Ok();
    return Status::Error(kept.status().code, "kept neither in the store (" + server_status.message +
                                                 ") nor in the stage (" + kept.status().message +
                                                 ")");
}

int StationStore::CloseInterrupted() {
    std::unique_lock lock(mutex_);
    StorePtr borrowed;
    // Open records are looked for in the stage when there is one, otherwise in the main store.
    records::Store* holder = stage_.get();
    if (!holder) {
        borrowed = Borrow(lock);
        holder = borrowed.get();
    }
    if (!holder) return 0;
    records::Query open;
    open.station = who_.station;
    open.outcome = "interrupted";
    open.limit = 0;
    auto found = holder->Find(open);
    int closed = 0;
    if (found.ok()) {
        for (records::Record r : found.value()) {
            // Only records still open whose process is gone are closed; those of a live qvctl
            // process on this station stay open.
            if (!records::IsOpen(r) || !OpenRecordOrphaned(r)) continue;
            // The end is at least 1 ms after the start, even when the wall clock now reads earlier
            // than started_ms.
            r.ended_ms = std::max<int64_t>(SystemWallMs(), r.started_ms + 1);
            r.reason = ClosedReason(r.reason);
            // closed counts only the records stored again successfully.
            closed += holder->Add(r).ok();
        }
    }
    // The status of Find decides whether the borrowed connection goes back to the pool.
    if (borrowed) GiveBack(lock, std::move(borrowed), found.status());
    return closed;
}

Status StationStore::Reconcile(records::Store& server, const std::string& pool) {
    std::unique_lock lock(mutex_);
    // Called only with a stage, from PrepareNumbering.
    auto mine = stage_->ListNumbers(pool, {records::NumberState::kBlock});
    // A pool the stage does not know means the station holds nothing of it, which is not an error.
    if (!mine.ok()) return mine.status().code == Errc::kNotFound ? Status::Ok() : mine.status();
    std::vector<int64_t> held;
    for (const auto& n : mine.value()) {
        // Only numbers this station holds from the current server are checked; blocks from another
        // origin are left alone.
        if (n.origin == origin_ && n.station == who_.station) held.push_back(n.number);
    }
    if (held.empty()) return Status::Ok();
    lock.unlock();
    // Asked without the lock: the numbers that are used, void or reserved on the server are no
    // longer free there.
    auto theirs =
        server.ListNumbers(pool, {records::NumberState::kUsed, records::NumberState::kVoid,
                                  records::NumberState::kReserved});
    if (!theirs.ok()) return theirs.status();
    lock.lock();
    std::sort(held.begin(), held.end());
    for (records::Number n : theirs.value()) {
        if (!std::binary_search(held.begin(), held.end(), n.number)) continue;
        // Handed out since the stage's copy was made: never again from here.
        n.state = n.state == records::NumberState::kUsed ? n.state : records::NumberState::kVoid;
        n.station = who_.station;
        if (Status s = stage_->ApplyNumber(n); !s.ok()) return s;
        if (Status s = stage_->MarkForwarded(pool, n.number); !s.ok()) return s;
    }
    return Status::Ok();
}

Status StationStore::PrepareNumbering(const std::string& pool, int64_t reserve) {
    std::unique_lock lock(mutex_);
    if (StorePtr server = Borrow(lock)) {
        lock.unlock();
        Status last;
        // done gives the connection back with the last server status, so an away status drops it,
        // and passes its own argument through.
        const auto done = [&](Status s) {
            GiveBack(lock, std::move(server), last);
            return s;
        };
        auto counts = server->ShowPool(pool);
        last = counts.status();
        if (counts.ok()) {
            // A pool that is itself an imported block cannot hand out further blocks.
            if (counts->imported) {
                return done(Status::Error(Errc::kConflict,
                                          "pool " + pool + " is only a station's block in " +
                                              server->Url() + "; number from the shared store"));
            }
            int64_t held = 0;
            if (stage_) {
                if (Status s = Reconcile(*server, pool); !s.ok()) {
                    last = s;
                    // A reconcile error other than the server going away ends the preparation;
                    // going away lets the station go on with what the stage holds.
                    if (!records::IsAway(s)) return done(s);
                }
                lock.lock();
                // specs_ keeps the pool's settings, which DeferMark later needs to build a
                // one-number block.
                specs_[pool] = counts->settings;
                // held counts only numbers from the current server, all counts every origin; with
                // all 50 and held 20 the warning names 30.
                auto left = stage_->BlockLeft(pool, who_.station, origin_);
                if (left.ok()) held = left.value();
                auto all = stage_->BlockLeft(pool, who_.station);
                if (all.ok() && all.value() > held) {
                    std::fprintf(stderr,
                                 "qvctl: station %s holds %lld numbers of pool %s reserved on "
                                 "another server than %s; they are not numbered from\n",
                                 who_.station.c_str(), static_cast<long long>(all.value() - held),
                                 pool.c_str(), server->Url().c_str());
                }
                const std::string origin = origin_;
                lock.unlock();
                // A top-up only when a reserve is asked for, held falls short and the server has
                // not gone away in this call; it asks for the shortfall: reserve 100 with 40 held
                // asks for 60.
                if (reserve > 0 && held < reserve && !records::IsAway(last)) {
                    auto block = server->ReserveBlock(pool, who_.station, reserve - held);
                    last = block.status();
                    if (block.ok()) {
                        lock.lock();
                        Status s = stage_->ImportBlock(block.value());
                        lock.unlock();
                        if (!s.ok()) return done(s);
                        held = reserve;
                    } else if (!records::IsAway(block.status())) {
                        return done(block.status());
                    }
                }
            } else {
                lock.lock();
                specs_[pool] = counts->settings;
                lock.unlock();
            }
            if (!records::IsAway(last)) {
                // Exhausted only when the server has no free number and the station holds none
                // either.
                if (!counts->next_free && held == 0) {
                    return done(
                        Status::Error(Errc::kExhausted, "pool " + pool + " has no free number"));
                }
                return done(Status::Ok());
            }
        } else if (counts.status().code == Errc::kNotFound) {
            return done(Status::Error(Errc::kNotFound, "no pool named " + pool + " in " +
                                                           server->Url() + " (qvctl pool create " +
                                                           pool + " ... makes it)"));
        } else if (!records::IsAway(counts.status()) || !stage_) {
            return done(counts.status());
        }
        // The server went away and a stage exists: the connection is dropped and the stage path
        // below runs.
        done(Status::Ok());
    }
    // Reached when Borrow gave nothing or the server went away, with the lock held or not.
    if (!lock.owns_lock()) lock.lock();
    if (!stage_) return Status::Error(Errc::kUnreachable, away_why_);
    // The server is away: numbers only from the station's block of that server.
    auto here = stage_->ShowPool(pool);
    auto left = stage_->BlockLeft(pool, who_.station, origin_);
    // Numbering from the stage needs a known origin and numbers left in that origin's block.
    if (here.ok() && !origin_.empty() && left.ok() && left.value() > 0) {
        specs_[pool] = here->settings;
        return Status::Ok();
    }
    auto all = stage_->BlockLeft(pool, who_.station);
    const std::string other =
        all.ok() && all.value() > 0
            ? " (its " + std::to_string(all.value()) +
                  " numbers of the pool in the stage were reserved on another server, or on one "
                  "it has not reached since; they are not numbered from)"
            : "";
    return Status::Error(Errc::kUnreachable,
                         "the records server cannot be reached (" + away_why_ + "), and station " +
                             who_.station + " holds no number of pool " + pool + other +
                             ": numbering needs the server, or a block reserved while it "
                             "answers (--serial-reserve N)");
}

Result<TakenNumber> StationStore::Take(const std::string& pool, const std::string& device_id) {
    std::unique_lock lock(mutex_);
    if (StorePtr server = Borrow(lock)) {
        lock.unlock();
        auto n = server->Reserve(pool, who_.station, device_id);
        GiveBack(lock, std::move(server), n.status());
        if (n.ok()) return TakenNumber{n.value(), false};
        // A server that is exhausted still lets the stage's block be tried; any other failure but
        // away is returned.
        const bool block_may_help = n.status().code == Errc::kExhausted && stage_;
        if (!records::IsAway(n.status()) && !block_may_help) return n.status();
    }
    if (!stage_) return Status::Error(Errc::kUnreachable, away_why_);
    // Without an origin no block can be matched to a server, so nothing is taken.
    if (origin_.empty()) {
        return Status::Error(Errc::kExhausted, "no number of pool " + pool + " for station " +
                                                   who_.station + ": the server is away (" +
                                                   away_why_ + ") and was never reached");
    }
    auto n = stage_->TakeFromBlock(pool, who_.station, device_id, origin_);
    if (n.ok()) return TakenNumber{n.value(), true};
    // An empty block and no block at all both read as exhausted for the caller.
    if (n.status().code == Errc::kExhausted || n.status().code == Errc::kNotFound) {
        return Status::Error(Errc::kExhausted, "no number of pool " + pool + " for station " +
                                                   who_.station + ": the server is away (" +
                                                   away_why_ + ") and its block is used up");
    }
    return n.status();
}

Status StationStore::DeferMark(const TakenNumber& taken, records::NumberState state,
                               const std::string& record_id) {
    // Called by Confirm and Void with mutex_ held; needs PrepareNumbering for the pool first.
    const auto settings = specs_.find(taken.number.pool);
    if (settings == specs_.end()) {
        return Status::Error(Errc::kFailed, "pool " + taken.number.pool + " was not prepared");
    }
    // The number as a one-number block of the station's in the stage, at its state in the same
    // transaction: forwarding hands that state to the server, where the number is still
    // reserved. Never a free block number in between, which a crash would leave takeable.
    const int64_t n = taken.number.number;
    records::Number mark = taken.number;
    mark.state = state;
    mark.station = who_.station;
    mark.record_id = record_id;
    mark.updated_ms = SystemWallMs();
    // A block from n to n under the current origin, imported together with the number's state.
    return stage_->ImportBlock({settings->second, who_.station, n, n, origin_}, &mark);
}

Status StationStore::Confirm(const TakenNumber& taken, const std::string& record_id) {
    std::unique_lock lock(mutex_);
    const records::Number& n = taken.number;
    // A number from the stage's block is marked in the stage only, without a server call.
    if (taken.from_block) return stage_->MarkUsed(n.pool, n.number, record_id);
    if (StorePtr server = Borrow(lock)) {
        lock.unlock();
        Status s = server->MarkUsed(n.pool, n.number, record_id);
        GiveBack(lock, std::move(server), s);
        // Only a server gone away with a stage falls back to deferring the mark; any other outcome
        // is returned as it is.
        if (!records::IsAway(s) || !stage_) return s;
    }
    if (!stage_) return Status::Error(Errc::kUnreachable, away_why_);
    return DeferMark(taken, records::NumberState::kUsed, record_id);
}

Status StationStore::Void(const TakenNumber& taken) {
    std::unique_lock lock(mutex_);
    const records::Number& n = taken.number;
    // As in Confirm: a block number is voided in the stage only.
    if (taken.from_block) return stage_->MarkVoid(n.pool, n.number);
    if (StorePtr server = Borrow(lock)) {
        lock.unlock();
        Status s = server->MarkVoid(n.pool, n.number);
        GiveBack(lock, std::move(server), s);
        if (!records::IsAway(s) || !stage_) return s;
    }
    if (!stage_) return Status::Error(Errc::kUnreachable, away_why_);
    return DeferMark(taken, records::NumberState::kVoid, "");
}

// Runs at the start and the end of a command, when no job runs: the stage is held for the whole
// forwarding, whose every call to the server is bounded.
records::ForwardReport StationStore::Sync() {
    // Called before the lock is taken, since CloseInterrupted takes the same mutex itself.
    CloseInterrupted();
    std::unique_lock lock(mutex_);
    records::ForwardReport report;
    // Without a stage there is nothing to forward, and the default report is returned.
    if (!stage_) return report;
    StorePtr server = Borrow(lock);
    if (!server) {
        report.status = Status::Error(Errc::kUnreachable, away_why_);
        return report;
    }
    // Unlike other server calls, the lock stays held for the whole forwarding.
    report = records::ForwardStaged(*stage_, *server);
    GiveBack(lock, std::move(server), report.status);
    return report;
}

Status StationStore::PublishLive(records::LiveState state) {
    std::unique_lock lock(mutex_);
    StorePtr server = Borrow(lock);
    if (!server) return Status::Error(Errc::kUnreachable, away_why_);
    lock.unlock();
    // The station is always set here, whatever the caller gave.
    state.station = who_.station;
    Status s = server->UpsertLive(state);
    GiveBack(lock, std::move(server), s);
    return s;
}

records::Store* StationStore::Main(std::unique_lock<std::mutex>& lock, std::string* why) {
    // main_ is borrowed once and kept, never given back; the caller must hold the lock, and why
    // gets the away reason only when no connection can be had.
    if (!main_) main_ = Borrow(lock);
    if (!main_ && why) *why = away_why_;
    return main_.get();
}

}  // namespace qvctl
