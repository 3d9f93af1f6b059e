// The dashboard's queries on both back ends: first-pass yield per station and hour, kept right as
// records arrive late, are removed, or were stored before the summary existed; the latest
// failures, newest first.
#include <sqlite3.h>

#include "common/records/schema.h"
#include "common/records/tests/store_fixture.h"

namespace records::testing {
namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kT0 = 1700000000000 / kHour * kHour;  // the start of an hour

Record Attempt(const std::string& station, const std::string& device, const std::string& serial,
               int64_t started_ms, const std::string& outcome) {
    Record r = SampleRecord(station, serial, started_ms, outcome);
    r.device_id = device;
    return r;
}

// "station@hour:first_passed/devices" for each row, with "+Nu" for N attempts without a serial
// number, to compare whole results at once.
std::vector<std::string> Text(const std::vector<HourYield>& rows) {
    std::vector<std::string> out;
    for (const auto& y : rows) {
        out.push_back(y.station + "@" + std::to_string((y.hour_ms - kT0) / kHour) + ":" +
                      std::to_string(y.first_passed) + "/" + std::to_string(y.devices) +
                      (y.unnumbered ? "+" + std::to_string(y.unnumbered) + "u" : ""));
    }
    return out;
}

using DashboardTest = StoreTest;
RECORDS_ON_BOTH_BACKENDS(DashboardTest);

// The device ID names the model (every Z31STD reports Z31S006): devices are told apart by their
// serial numbers.
TEST_P(DashboardTest, YieldCountsEachDeviceOnceAtItsFirstRunPerStation) {
    const std::vector<Record> runs = {
        Attempt("b1", "Z31S006", "S1", kT0 + 10, "passed"),  // passes first time
        Attempt("b1", "Z31S006", "S2", kT0 + 20, "failed"),  // fails, then passes: not first pass
        Attempt("b1", "Z31S006", "S2", kT0 + kHour + 5, "passed"),  // a retry counts no new device
        Attempt("b2", "Z31S006", "S2", kT0 + 30, "passed"),  // the same device at another station
        Attempt("b1", "", "S3", kT0 + kHour + 1, "failed"),  // no device ID: the serial is enough
        Attempt("b1", "", "S3", kT0 + kHour + 2, "passed"),  //   its retry
        // Nothing to know them by: attempts apart, not devices (each may be a device that failed
        // before it was numbered and is counted already by its serial number on a retry).
        Attempt("b1", "", "", kT0 + kHour + 3, "passed"),
        Attempt("b1", "", "", kT0 + kHour + 4, "aborted"),
        Attempt("b1", "Z31S006", "S9", kT0 + 2 * kHour,
                "aborted"),  // anything but passed is a failure
    };
    for (const auto& r : runs) ASSERT_TRUE(store_->Add(r).ok());
    // A record that was late: S1 failed earlier, an hour before, at b1 (a stage forwarded late).
    ASSERT_TRUE(store_->Add(Attempt("b1", "Z31S006", "S1", kT0 - kHour + 7, "failed")).ok());

    auto all = store_->YieldByHour({});
    ASSERT_TRUE(all.ok()) << all.status().message;
    EXPECT_EQ(Text(all.value()), (std::vector<std::string>{"b1@-1:0/1", "b1@0:0/1", "b1@1:0/1+2u",
                                                           "b1@2:0/1", "b2@0:1/1"}));
    const struct {
        const char* what;
        YieldQuery query;
        std::vector<std::string> expected;
    } cases[] = {
        {"station", {"b2", {}, {}}, {"b2@0:1/1"}},
        {"from", {"", kT0 + kHour, {}}, {"b1@1:0/1+2u", "b1@2:0/1"}},
        {"range", {"b1", kT0, kT0 + kHour}, {"b1@0:0/1"}},
        {"none", {"b3", {}, {}}, {}},
    };
    for (const auto& c : cases) {
        auto got = store_->YieldByHour(c.query);
        ASSERT_TRUE(got.ok()) << c.what;
        EXPECT_EQ(Text(got.value()), c.expected) << c.what;
    }
}

TEST_P(DashboardTest, RemovingAFirstRunMakesTheDevicesNextRecordItsFirst) {
    const Record first = Attempt("b1", "Z31S006", "S1", kT0 + 1, "failed");
    const Record second = Attempt("b1", "Z31S006", "S1", kT0 + kHour + 1, "passed");
    const Record alone = Attempt("b1", "", "", kT0 + 2, "passed");
    for (const auto& r : {first, second, alone}) ASSERT_TRUE(store_->Add(r).ok());
    ASSERT_TRUE(store_->Remove(first.id).ok());
    ASSERT_TRUE(store_->Remove(alone.id).ok());
    EXPECT_EQ(Text(store_->YieldByHour({}).value()), (std::vector<std::string>{"b1@1:1/1"}));
    ASSERT_TRUE(store_->Remove(second.id).ok());
    EXPECT_TRUE(store_->YieldByHour({}).value().empty());
    // Added again, the records are counted as before.
    for (const auto& r : {second, first}) ASSERT_TRUE(store_->Add(r).ok());
    EXPECT_EQ(Text(store_->YieldByHour({}).value()), (std::vector<std::string>{"b1@0:0/1"}));
}

TEST_P(DashboardTest, RecordsStoredBeforeTheSummaryExistedAreCountedAfterTheUpgrade) {
    const std::string url = FreshUrl("old");
    {
        auto raw = url.rfind("sqlite:", 0) == 0 ? internal::OpenSqlite(url.substr(7))
                                                : internal::OpenPostgres(url, url);
        ASSERT_TRUE(raw.ok()) << raw.status().message;
        ASSERT_EQ(internal::UpgradeSchema(*raw.value(), 3).value(), 3);
        std::string sql;
        const struct {
            const char* id;
            const char* device;
            const char* serial;
            int64_t started;
            const char* outcome;
        } rows[] = {
            {"00000000-0000-4000-8000-000000000001", "Z31S006", "S1", kT0 + 5, "failed"},
            {"00000000-0000-4000-8000-000000000002", "Z31S006", "S1", kT0 + 6, "passed"},
            {"00000000-0000-4000-8000-000000000003", "Z31S006", "S2", kT0 + 7, "passed"},
            {"00000000-0000-4000-8000-000000000004", "", "S3", kT0 + kHour, "passed"},
            {"00000000-0000-4000-8000-000000000005", "", "", kT0 + kHour, "passed"},
        };
        for (const auto& r : rows) {
            sql += std::string("INSERT INTO records VALUES ('") + r.id +
                   "', 'b1', 'ana', 'COM3', '" + r.device + "', '" + r.serial +
                   "', '', '', '', '', '" + r.outcome + "', '', " + std::to_string(r.started) +
                   ", 0);";
        }
        ASSERT_TRUE(raw.value()->ExecScript(sql).ok());
    }
    auto store = OpenOrDie(url);
    ASSERT_TRUE(store);
    EXPECT_EQ(Text(store->YieldByHour({}).value()),
              (std::vector<std::string>{"b1@0:1/2", "b1@1:1/1+1u"}));
    // The summary goes on from there: S2's late earlier failure replaces its first run.
    ASSERT_TRUE(store->Add(Attempt("b1", "Z31S006", "S2", kT0 + 1, "failed")).ok());
    EXPECT_EQ(Text(store->YieldByHour({}).value()),
              (std::vector<std::string>{"b1@0:0/2", "b1@1:1/1+1u"}));
}

TEST_P(DashboardTest, LatestFailuresAreNewestFirstWithTheirSteps) {
    const std::vector<Record> runs = {Attempt("b1", "Z31S006", "S1", kT0 + 1, "failed"),
                                      Attempt("b2", "Z31S006", "S2", kT0 + 2, "aborted"),
                                      Attempt("b1", "Z31S006", "S3", kT0 + 3, "passed"),
                                      Attempt("b1", "Z31S006", "S4", kT0 + 4, "failed"),
                                      Attempt("b2", "Z31S006", "S5", kT0 + 5, "failed")};
    for (const auto& r : runs) ASSERT_TRUE(store_->Add(r).ok());
    const struct {
        std::string station;
        int limit;
        std::vector<int> expected;
    } cases[] = {{"", 10, {4, 3, 1, 0}}, {"", 2, {4, 3}}, {"b1", 10, {3, 0}}, {"b3", 10, {}}};
    for (const auto& c : cases) {
        auto got = store_->LatestFailures(c.station, c.limit);
        ASSERT_TRUE(got.ok()) << got.status().message;
        std::vector<std::string> ids, expected;
        for (const auto& r : got.value()) ids.push_back(r.id);
        for (int i : c.expected) expected.push_back(runs[i].id);
        EXPECT_EQ(ids, expected) << c.station << " " << c.limit;
    }
    auto one = store_->LatestFailures("", 1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->at(0).reason, "qc failed");
    ASSERT_EQ(one->at(0).steps.size(), 2u);
    EXPECT_EQ(one->at(0).steps[1].outcome, "failed");
    EXPECT_EQ(store_->LatestFailures("", 0).status().code, Errc::kBadInput);
}

// With a year of records the failures view must read its own index, not every record.
TEST(DashboardPlanTest, LatestFailuresReadTheirIndex) {
    TempDir dir;
    const std::string path = dir.path() + "/r.db";
    ASSERT_TRUE(Open("sqlite:" + path).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string plan;
    sqlite3_exec(
        db,
        "EXPLAIN QUERY PLAN SELECT id FROM records WHERE outcome <> 'passed' "
        "ORDER BY started_ms DESC, id DESC LIMIT 20",
        [](void* out, int n, char** values, char**) {
            for (int i = 0; i < n; ++i)
                *static_cast<std::string*>(out) += values[i] ? values[i] : "";
            return 0;
        },
        &plan, nullptr);
    sqlite3_close(db);
    EXPECT_NE(plan.find("records_failures"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace records::testing
