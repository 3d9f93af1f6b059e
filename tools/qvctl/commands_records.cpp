// records and pool: what the station's store holds, and the serial number pools in it.
#include "command.h"
#include "line/records_format.h"
#include "station.h"

namespace qvctl {
namespace {

using json = nlohmann::json;

// Filled by the options of AddRecordOptions and copied into a records::Query by ListRecords. since
// and until stay as text here; ListRecords turns them into milliseconds against the wall clock at
// run time. The option check refuses a negative limit, and limit is 100 when the option is not
// given.
struct RecordFilters {
    std::string serial, device, station, outcome, since, until;
    int limit = 100;
    bool csv = false;
} g_filters;

// Filled by the create and show subcommands of AddPoolOptions. show sets only name, so for show
// the other fields keep their defaults. last defaults to 0, but create requires --last.
struct PoolOptions {
    std::string name, prefix;
    int64_t first = 1, last = 0;
    int width = 1;
} g_pool;

// The store to read or change; a server that is away ends the command.
records::Store& MainStore(StationStore& station, std::unique_lock<std::mutex>& lock) {
    std::string why;
    // The caller's lock goes into Main, and callers keep holding it for as long as they use the
    // returned reference. When no store is returned, Main leaves the reason in why.
    records::Store* store = station.Main(lock, &why);
    if (store == nullptr) throw Failure{kExitNoDevice, "the records server is away: " + why};
    return *store;
}

// A store failure ends the command: bad input with 2, anything else with 1.
void Check(const records::Status& s) {
    if (s.ok()) return;
    // kDamaged counts as a usage error (exit 2), along with bad input, an existing name and a
    // missing name; every other store error exits with 1.
    const bool usage = s.code == records::Errc::kBadInput || s.code == records::Errc::kExists ||
                       s.code == records::Errc::kNotFound || s.code == records::Errc::kDamaged;
    throw Failure{usage ? kExitUsage : kExitDeviceFailure, s.message};
}

int Sync(const CommandRun& run) {
    // Opening the station forwards the stage already; a second pass picks up anything the
    // first could not move and tells where it stands.
    records::ForwardReport sent;
    // OpenStation forwards the stage as it opens and fills sent with that first pass.
    const auto station = OpenStation(run.opts, &sent);
    // A local store has no server to forward to, so the command ends with 0 at once.
    if (!station->shared()) {
        run.out.Line("Nothing to forward: the store is local");
        return run.out.Finish(kExitOk);
    }
    const records::ForwardReport more = station->Sync();
    sent.records += more.records;
    sent.numbers += more.numbers;
    // The counts are summed over both passes: 3 records sent by the first pass and 2 by the second
    // report 5. The status comes only from the second pass, so a first-pass error that the second
    // pass got past does not fail the command.
    sent.status = more.status;
    run.out.Field("records", sent.records);
    run.out.Field("numbers", sent.numbers);
    run.out.Line("Forwarded " + std::to_string(sent.records) + " records and " +
                 std::to_string(sent.numbers) + " numbers");
    // A record the server refused stays in the stage, named, and the rest went on.
    std::vector<std::string> refused = more.refused;
    // The two refused lists are not merged: the first pass's list is used only when the second
    // pass refused nothing.
    if (refused.empty()) refused = sent.refused;
    if (!refused.empty()) {
        run.out.Field("refused", refused);
        for (const std::string& r : refused) {
            std::fprintf(stderr, "qvctl: record refused by the server, kept in the stage: %s\n",
                         r.c_str());
        }
    }
    // The counts and refusals are already printed by now; an unreachable server exits with
    // kExitNoDevice, and any other error exits with kExitDeviceFailure.
    if (!sent.status.ok()) {
        return run.out.Finish(records::IsAway(sent.status) ? kExitNoDevice : kExitDeviceFailure,
                              "not all forwarded: " + sent.status.message);
    }
    return run.out.Finish(kExitOk);
}

int ListRecords(const CommandRun& run) {
    // "records sync" ignores every filter.
    if (run.cmd.got_subcommand("sync")) return Sync(run);
    records::Query query;
    query.serial = g_filters.serial;
    query.device_id = g_filters.device;
    query.station = g_filters.station;
    query.outcome = g_filters.outcome;
    query.limit = g_filters.limit;
    const int64_t now = SystemWallMs();
    // Each text is paired with a pointer to its query field, so the loop below writes the parsed
    // time straight into query.
    const std::pair<const std::string&, std::optional<int64_t>*> times[] = {
        {g_filters.since, &query.from_ms}, {g_filters.until, &query.to_ms}};
    for (const auto& [text, ms] : times) {
        if (text.empty()) continue;
        *ms = ParseTime(text, now);
        if (!*ms) {
            throw Failure{kExitUsage, "\"" + text +
                                          "\" is not a time: 2024-05-01, 2024-05-01T10:20 (UTC) "
                                          "or an age such as 30m, 8h, 7d"};
        }
    }
    // This check runs before the station is opened, so conflicting flags fail without touching the
    // store.
    if (run.opts.json && g_filters.csv) throw Failure{kExitUsage, "--json or --csv, not both"};
    const auto station = OpenStation(run.opts);
    auto lock = station->Lock();
    auto found = MainStore(*station, lock).Find(query);
    Check(found.status());
    // CSV is written straight to g_out and returns without run.out.Finish, so no Field collected
    // for Output is emitted.
    if (g_filters.csv) {
        std::fputs(FormatRecordCsv(found.value()).c_str(), g_out);
        std::fflush(g_out);
        return kExitOk;
    }
    // The JSON list is built in table mode too, because the Field is recorded in either mode.
    json list = json::array();
    for (const auto& r : found.value()) list.push_back(RecordJson(r));
    run.out.Field("records", list);
    if (!run.out.json_mode()) {
        std::fputs(FormatRecordTable(found.value()).c_str(), g_out);
        std::fflush(g_out);
    }
    return run.out.Finish(kExitOk);
}

void AddRecordOptions(CLI::App& cmd) {
    cmd.add_option("--serial", g_filters.serial, "only this serial number");
    cmd.add_option("--device", g_filters.device, "only this device ID");
    cmd.add_option("--station", g_filters.station, "only this station");
    cmd.add_option("--outcome", g_filters.outcome, "only this outcome: passed, failed, ...");
    cmd.add_option("--since", g_filters.since,
                   "only jobs started at or after: 2024-05-01[T10:20[:30]] (UTC), or an age: "
                   "30m, 8h, 7d");
    cmd.add_option("--until", g_filters.until, "only jobs started before (as --since)");
    cmd.add_option("--limit", g_filters.limit, "at most N records, newest first (0: all)")
        ->check(CLI::NonNegativeNumber);
    cmd.add_flag("--csv", g_filters.csv, "CSV instead of a table");
    cmd.add_subcommand("sync",
                       "forward the records and numbers of the station's stage to the "
                       "shared server");
}

json CountsJson(const records::PoolCounts& c) {
    json j = {
        {"name", c.settings.name},  {"prefix", c.settings.prefix}, {"first", c.settings.first},
        {"last", c.settings.last},  {"width", c.settings.width},   {"free", c.free},
        {"in_blocks", c.in_blocks}, {"reserved", c.reserved},      {"used", c.used},
        {"void", c.void_count},     {"imported", c.imported}};
    // next is null when the pool has no free number; otherwise it is formatted with the pool's
    // prefix and width.
    j["next"] = c.next_free ? json(records::FormatSerial(c.settings, *c.next_free)) : json(nullptr);
    return j;
}

int RunPool(const CommandRun& run) {
    const auto station = OpenStation(run.opts);
    auto lock = station->Lock();
    records::Store& store = MainStore(*station, lock);
    // After create, control falls through to ShowPool, so create also reports the pool's counts as
    // the "pool" field.
    if (run.cmd.got_subcommand("create")) {
        const records::PoolSettings settings{g_pool.name, g_pool.prefix, g_pool.first, g_pool.last,
                                             g_pool.width};
        Check(store.CreatePool(settings));
        run.out.Line("Pool " + settings.name + ": " +
                     records::FormatSerial(settings, settings.first) + " to " +
                     records::FormatSerial(settings, settings.last));
    }
    auto counts = store.ShowPool(g_pool.name);
    Check(counts.status());
    const json j = CountsJson(counts.value());
    run.out.Field("pool", j);
    // Only show prints the lines. "imported" is in the JSON but not in this key list.
    if (run.cmd.got_subcommand("show")) {
        for (const char* key : {"name", "prefix", "first", "last", "width", "next", "free",
                                "in_blocks", "reserved", "used", "void"}) {
            // Keys are padded to 12 columns: "free" (4 characters) gets 8 spaces, and "in_blocks"
            // (9) gets 3. Strings print as they are, null prints as "-", and numbers print through
            // dump.
            run.out.Line(std::string(key) + std::string(12 - std::string(key).size(), ' ') +
                         (j[key].is_string() ? j[key].get<std::string>()
                          : j[key].is_null() ? "-"
                                             : j[key].dump()));
        }
    }
    return run.out.Finish(kExitOk);
}

void AddPoolOptions(CLI::App& cmd) {
    // Exactly one of create or show must be given.
    cmd.require_subcommand(1);
    auto* create = cmd.add_subcommand("create",
                                      "make a pool (again with the same settings: no "
                                      "change)");
    // create and show both write NAME into g_pool.name, which RunPool then reads for ShowPool.
    create->add_option("NAME", g_pool.name, "the pool's name")->required();
    create->add_option("--prefix", g_pool.prefix, "written before each number, e.g. Z31A");
    create->add_option("--first", g_pool.first, "the first number (default 1)");
    create->add_option("--last", g_pool.last, "the last number")->required();
    create->add_option("--width", g_pool.width, "digits a number is padded to (default 1)");
    auto* show = cmd.add_subcommand("show", "what is free, reserved, used and void");
    show->add_option("NAME", g_pool.name, "the pool's name")->required();
}

}  // namespace

std::vector<Command> RecordCommands() {
    return {
        {.name = "records",
         .help = "list the records of the jobs done on devices, newest first (a table, --json or "
                 "--csv); \"records sync\" forwards the station's stage to the shared server",
         .add_options = AddRecordOptions,
         .run = ListRecords},
        {.name = "pool",
         .help = "serial number pools: create one, or show what is left of it",
         .add_options = AddPoolOptions,
         .run = RunPool},
    };
}

}  // namespace qvctl
