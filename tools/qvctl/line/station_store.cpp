#include "line/station_store.h"

namespace qvctl {

using records::Errc;
using records::Result;
using records::Status;

namespace {

bool IsServerUrl(const std::string& url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// A station name as part of a file name: letters, digits, '.', '-' and '_' kept.
std::string FileSafe(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    }
    if (out.empty() || out[0] == '.') out = "_" + out;
    return out;
}

}  // namespace

std::string DefaultStageUrl(const std::string& station) {
    std::string url = records::DefaultUrl();
    const std::string file = "records.db";
    if (url.size() > file.size() && url.compare(url.size() - file.size(), file.size(), file) == 0) {
        url.erase(url.size() - file.size());
    }
    return url + "stage-" + FileSafe(station) + ".db";
}

Result<std::unique_ptr<StationStore>> StationStore::Open(const StationConfig& config) {
    std::unique_ptr<StationStore> store(new StationStore);
    store->who_ = config.who;
    store->records_url_ = config.records_url.empty() ? records::DefaultUrl() : config.records_url;
    if (IsServerUrl(store->records_url_)) {
        const std::string stage_url =
            config.stage_url.empty() ? DefaultStageUrl(config.who.station) : config.stage_url;
        auto stage = records::Open(stage_url);
        if (!stage.ok()) {
            return Status::Error(stage.status().code,
                                 "the station's stage: " + stage.status().message);
        }
        store->stage_ = std::move(stage.value());
    }
    auto main = records::Open(store->records_url_);
    if (main.ok()) {
        store->main_ = std::move(main.value());
    } else if (main.status().code == Errc::kUnreachable && store->stage_) {
        store->away_why_ = main.status().message;
        store->retry_at_ = std::chrono::steady_clock::now() + kRetry;
    } else {
        return main.status();
    }
    return store;
}

records::Store* StationStore::Server(std::unique_lock<std::mutex>& lock) {
    if (main_ || !stage_) return main_.get();
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_at_) return nullptr;
    // Others go on meanwhile (from the stage): a connect may take its whole time-out.
    retry_at_ = now + kRetry;
    lock.unlock();
    auto opened = records::Open(records_url_);
    lock.lock();
    if (!opened.ok()) {
        away_why_ = opened.status().message;
        return nullptr;
    }
    if (!main_) main_ = std::move(opened.value());
    return main_.get();
}

bool StationStore::WentAway(const Status& s) {
    if (s.code != Errc::kUnreachable || !stage_) return false;
    main_.reset();
    away_why_ = s.message;
    retry_at_ = std::chrono::steady_clock::now() + kRetry;
    return true;
}

Status StationStore::Keep(const records::Record& record, bool* staged) {
    std::unique_lock lock(mutex_);
    if (staged) *staged = false;
    if (records::Store* server = Server(lock)) {
        auto added = server->Add(record);
        if (added.ok() || !WentAway(added.status())) return added.status();
    }
    if (staged) *staged = true;
    return stage_->Add(record).status();
}

Status StationStore::PrepareNumbering(const std::string& pool, int64_t reserve) {
    std::unique_lock lock(mutex_);
    if (records::Store* server = Server(lock)) {
        auto counts = server->ShowPool(pool);
        if (counts.ok()) {
            if (counts->imported) {
                return Status::Error(Errc::kConflict,
                                     "pool " + pool + " is only a station's block in " +
                                         server->Url() + "; number from the shared store");
            }
            specs_[pool] = counts->settings;
            int64_t held = 0;
            if (stage_ && reserve > 0) {
                if (auto here = stage_->ShowPool(pool); here.ok()) held = here->in_blocks;
                if (held < reserve) {
                    auto block = server->ReserveBlock(pool, who_.station, reserve - held);
                    if (block.ok()) {
                        if (Status s = stage_->ImportBlock(block.value()); !s.ok()) return s;
                        held = reserve;
                    } else if (!WentAway(block.status())) {
                        return block.status();
                    }
                }
            }
            if (main_ && !counts->next_free && held == 0) {
                return Status::Error(Errc::kExhausted, "pool " + pool + " has no free number");
            }
            if (main_) return Status::Ok();
        } else if (counts.status().code == Errc::kNotFound) {
            return Status::Error(Errc::kNotFound, "no pool named " + pool + " in " + server->Url() +
                                                      " (qvctl pool create " + pool +
                                                      " ... makes it)");
        } else if (!WentAway(counts.status())) {
            return counts.status();
        }
    }
    // The server is away: numbers only from the station's block.
    auto here = stage_->ShowPool(pool);
    if (here.ok() && here->in_blocks > 0) {
        specs_[pool] = here->settings;
        return Status::Ok();
    }
    return Status::Error(Errc::kUnreachable,
                         "the records server cannot be reached (" + away_why_ + "), and station " +
                             who_.station + " holds no number of pool " + pool +
                             ": numbering needs the server, or a block reserved while it "
                             "answers (--serial-reserve N)");
}

Result<TakenNumber> StationStore::Take(const std::string& pool, const std::string& device_id) {
    std::unique_lock lock(mutex_);
    if (records::Store* server = Server(lock)) {
        auto n = server->Reserve(pool, who_.station, device_id);
        if (n.ok()) return TakenNumber{n.value(), false};
        const bool block_may_help = n.status().code == Errc::kExhausted && stage_;
        if (!WentAway(n.status()) && !block_may_help) return n.status();
    }
    auto n = stage_->TakeFromBlock(pool, who_.station, device_id);
    if (n.ok()) return TakenNumber{n.value(), true};
    if (n.status().code == Errc::kExhausted || n.status().code == Errc::kNotFound) {
        return Status::Error(Errc::kExhausted, "no number of pool " + pool + " for station " +
                                                   who_.station + ": the server is away (" +
                                                   away_why_ + ") and its block is used up");
    }
    return n.status();
}

Status StationStore::DeferMark(const TakenNumber& taken, records::NumberState state,
                               const std::string& record_id) {
    const auto settings = specs_.find(taken.number.pool);
    if (settings == specs_.end()) {
        return Status::Error(Errc::kFailed, "pool " + taken.number.pool + " was not prepared");
    }
    // The number as a one-number block of the station's in the stage, then brought to its state:
    // forwarding hands that state to the server, where the number is still reserved.
    const int64_t n = taken.number.number;
    if (Status s = stage_->ImportBlock({settings->second, who_.station, n, n}); !s.ok()) return s;
    records::Number mark = taken.number;
    mark.state = state;
    mark.station = who_.station;
    mark.record_id = record_id;
    mark.updated_ms = SystemWallMs();
    return stage_->ApplyNumber(mark);
}

Status StationStore::Confirm(const TakenNumber& taken, const std::string& record_id) {
    std::unique_lock lock(mutex_);
    const records::Number& n = taken.number;
    if (taken.from_block) return stage_->MarkUsed(n.pool, n.number, record_id);
    if (records::Store* server = Server(lock)) {
        Status s = server->MarkUsed(n.pool, n.number, record_id);
        if (!WentAway(s)) return s;
    }
    return DeferMark(taken, records::NumberState::kUsed, record_id);
}

Status StationStore::Void(const TakenNumber& taken) {
    std::unique_lock lock(mutex_);
    const records::Number& n = taken.number;
    if (taken.from_block) return stage_->MarkVoid(n.pool, n.number);
    if (records::Store* server = Server(lock)) {
        Status s = server->MarkVoid(n.pool, n.number);
        if (!WentAway(s)) return s;
    }
    return DeferMark(taken, records::NumberState::kVoid, "");
}

records::ForwardReport StationStore::Sync() {
    std::unique_lock lock(mutex_);
    records::ForwardReport report;
    if (!stage_) return report;
    records::Store* server = Server(lock);
    if (!server) {
        report.status = Status::Error(Errc::kUnreachable, away_why_);
        return report;
    }
    report = records::ForwardStaged(*stage_, *server);
    WentAway(report.status);
    return report;
}

Status StationStore::PublishLive(records::LiveState state) {
    std::unique_lock lock(mutex_);
    records::Store* server = Server(lock);
    if (!server) return Status::Error(Errc::kUnreachable, away_why_);
    state.station = who_.station;
    Status s = server->UpsertLive(state);
    WentAway(s);
    return s;
}

records::Store* StationStore::Main(std::unique_lock<std::mutex>& lock, std::string* why) {
    records::Store* server = Server(lock);
    if (!server && why) *why = away_why_;
    return server;
}

}  // namespace qvctl
