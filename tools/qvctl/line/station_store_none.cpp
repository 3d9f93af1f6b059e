// The station of a qvctl built without the line (QVCTL_LINE off, the Windows build): there is no
// records store. Records are let go, live state is not shown, and numbering from a pool, which
// needs a store, is refused before any device is touched.
#include "line/station_store.h"

namespace qvctl {

using records::Errc;
using records::Result;
using records::Status;

namespace {

Status NoStore() {
    return Status::Error(Errc::kBadUrl,
                         "this qvctl is built without the records store (records, pools and "
                         "numbering wait for a later version on this system)");
}

}  // namespace

std::string DefaultStageUrl(const std::string& station) { return "none:" + station; }

Result<std::unique_ptr<StationStore>> StationStore::Open(const StationConfig& config) {
    // A store named on the command line or in QVCTL_RECORDS is not silently ignored.
    if (!config.records_url.empty()) return NoStore();
    std::unique_ptr<StationStore> store(new StationStore);
    store->who_ = config.who;
    return store;
}

Status StationStore::Keep(const records::Record&, bool* staged) {
    if (staged != nullptr) *staged = false;
    return Status::Ok();
}

Status StationStore::OpenJob(const records::Record&) { return Status::Ok(); }

int StationStore::CloseInterrupted() { return 0; }

Status StationStore::PrepareNumbering(const std::string&, int64_t) { return NoStore(); }

Result<TakenNumber> StationStore::Take(const std::string&, const std::string&) { return NoStore(); }

Status StationStore::Confirm(const TakenNumber&, const std::string&) { return NoStore(); }

Status StationStore::Void(const TakenNumber&) { return NoStore(); }

records::ForwardReport StationStore::Sync() { return {}; }

Status StationStore::PublishLive(records::LiveState) { return Status::Ok(); }

records::Store* StationStore::Main(std::unique_lock<std::mutex>&, std::string* why) {
    if (why != nullptr) *why = NoStore().message;
    return nullptr;
}

}  // namespace qvctl

namespace records {

std::string DefaultUrl() { return "none: this build keeps no records"; }

}  // namespace records
