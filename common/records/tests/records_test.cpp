// Records on both back ends: kept whole and once, found by each filter newest first, bad input
// refused; the store's address; the live state.
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>

#include "common/records/tests/store_fixture.h"

namespace records::testing {
namespace {

std::vector<std::string> Ids(const std::vector<Record>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

using RecordsTest = StoreTest;
RECORDS_ON_BOTH_BACKENDS(RecordsTest);

TEST_P(RecordsTest, ARecordComesBackWholeAndIsKeptOnceWhenAddedTwice) {
    const Record r = SampleRecord("bench-1", "Z31A0000007", 1700000000000);
    auto added = store_->Add(r);
    ASSERT_TRUE(added.ok()) << added.status().message;
    EXPECT_TRUE(added.value());
    Record again = r;
    again.outcome = "failed";  // a second copy never replaces the first
    again.images.clear();
    added = store_->Add(again);
    ASSERT_TRUE(added.ok());
    EXPECT_FALSE(added.value());

    auto found = store_->Find({});
    ASSERT_TRUE(found.ok()) << found.status().message;
    ASSERT_EQ(found->size(), 1u);
    const Record& got = found->at(0);
    EXPECT_EQ(std::tie(got.id, got.station, got.operator_name, got.port, got.device_id, got.serial,
                       got.version_before, got.version_after, got.qc_verdict, got.qc_report,
                       got.outcome, got.reason, got.started_ms, got.ended_ms),
              std::tie(r.id, r.station, r.operator_name, r.port, r.device_id, r.serial,
                       r.version_before, r.version_after, r.qc_verdict, r.qc_report, r.outcome,
                       r.reason, r.started_ms, r.ended_ms));
    ASSERT_EQ(got.images.size(), 2u);
    EXPECT_EQ(got.images[1].name, "db.bin");
    EXPECT_EQ(got.images[1].size, 1 << 20);
    EXPECT_EQ(got.images[1].sha256, r.images[1].sha256);
    ASSERT_EQ(got.steps.size(), 2u);
    EXPECT_EQ(got.steps[0].name, "flash");
    EXPECT_EQ(got.steps[0].retries, 1);
    EXPECT_EQ(got.steps[1].ended_ms, r.steps[1].ended_ms);
}

TEST_P(RecordsTest, EachFilterSelectsItsRecordsNewestFirst) {
    const int64_t t = 1700000000000;
    const std::vector<Record> rs = {
        SampleRecord("bench-1", "S1", t + 1), SampleRecord("bench-2", "S2", t + 2, "failed"),
        SampleRecord("bench-1", "S1", t + 3, "failed"), SampleRecord("bench-2", "S3", t + 4),
        SampleRecord("bench-1", "S4", t + 5)};
    for (const auto& r : rs) ASSERT_TRUE(store_->Add(r).ok());
    auto q = [](auto fill) {
        Query query;
        fill(query);
        return query;
    };
    const struct {
        const char* what;
        Query query;
        std::vector<int> expected;  // indexes into rs
    } cases[] = {
        {"all", Query{}, {4, 3, 2, 1, 0}},
        {"serial", q([](Query& x) { x.serial = "S1"; }), {2, 0}},
        {"device", q([](Query& x) { x.device_id = "dev-S3"; }), {3}},
        {"station", q([](Query& x) { x.station = "bench-2"; }), {3, 1}},
        {"outcome", q([](Query& x) { x.outcome = "failed"; }), {2, 1}},
        {"time range", q([&](Query& x) { x.from_ms = t + 2, x.to_ms = t + 4; }), {2, 1}},
        {"combined", q([](Query& x) { x.station = "bench-1", x.outcome = "passed"; }), {4, 0}},
        {"limit", q([](Query& x) { x.limit = 2; }), {4, 3}},
        {"no match", q([](Query& x) { x.serial = "S9"; }), {}},
    };
    for (const auto& c : cases) {
        auto found = store_->Find(c.query);
        ASSERT_TRUE(found.ok()) << c.what << ": " << found.status().message;
        std::vector<std::string> expected;
        for (int i : c.expected) expected.push_back(rs[i].id);
        EXPECT_EQ(Ids(found.value()), expected) << c.what;
    }
}

TEST_P(RecordsTest, BadRecordsAreRefusedAndNothingOfThemIsStored) {
    const Record good = SampleRecord("bench-1", "S1", 1);
    auto bad = [&](auto change) {
        Record r = good;
        change(r);
        return r;
    };
    const Record cases[] = {
        bad([](Record& r) { r.id = "42"; }),
        bad([](Record& r) { r.id = "zzzzzzzz-zzzz-4zzz-8zzz-zzzzzzzzzzzz"; }),
        bad([](Record& r) { r.station.clear(); }),
        bad([](Record& r) { r.outcome.clear(); }),
        bad([](Record& r) { r.images[1].sha256 = "abc"; }),
        bad([](Record& r) { r.images[0].size = -1; }),
        bad([](Record& r) { r.steps[0].retries = -1; }),
    };
    for (const auto& r : cases) {
        auto added = store_->Add(r);
        EXPECT_EQ(added.status().code, Errc::kBadInput) << r.id;
        EXPECT_FALSE(added.status().message.empty());
    }
    Query negative;
    negative.limit = -1;
    EXPECT_EQ(store_->Find(negative).status().code, Errc::kBadInput);
    auto found = store_->Find({});
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
}

TEST_P(RecordsTest, LiveStateIsOneRowPerStationAndPort) {
    ASSERT_TRUE(store_->UpsertLive({"bench-1", "COM3", "d1", "flash", 10, "", 1000}).ok());
    ASSERT_TRUE(store_->UpsertLive({"bench-2", "COM1", "d2", "qc", 90, "", 1000}).ok());
    ASSERT_TRUE(store_->UpsertLive({"bench-1", "COM3", "d1", "qc", 100, "passed", 2000}).ok());
    EXPECT_EQ(store_->UpsertLive({"bench-1", "COM4", "d3", "flash", 101, "", 1}).code,
              Errc::kBadInput);

    auto all = store_->ListLive("");
    ASSERT_TRUE(all.ok()) << all.status().message;
    ASSERT_EQ(all->size(), 2u);
    const LiveState& l = all->at(0);
    EXPECT_EQ(std::tie(l.station, l.port, l.step, l.progress, l.outcome, l.updated_ms),
              std::make_tuple("bench-1", "COM3", "qc", 100, "passed", int64_t{2000}));
    auto one = store_->ListLive("bench-2");
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->at(0).step, "qc");
}

TEST(RecordsOpenTest, BadAddressesAndUnreachableServersGetAClearError) {
    const struct {
        std::string url;
        Errc code;
    } cases[] = {
        {"mysql://db/line", Errc::kBadUrl},
        {"records.db", Errc::kBadUrl},
        {"sqlite:", Errc::kBadUrl},
        {"postgresql://[::1/line", Errc::kBadUrl},
        {"postgresql://db/line?no_such_option=1", Errc::kBadUrl},
        {"postgresql://qv:s3cret@127.0.0.1:1/line?connect_timeout=2", Errc::kUnreachable},
        {"postgresql:///line?host=/nonexistent&password=s3cret", Errc::kUnreachable},
        {"sqlite:/proc/no/such/folder/records.db", Errc::kFailed},
    };
    for (const auto& c : cases) {
        auto opened = Open(c.url);
        EXPECT_EQ(opened.status().code, c.code) << c.url << ": " << opened.status().message;
        EXPECT_FALSE(opened.status().message.empty()) << c.url;
        EXPECT_EQ(opened.status().message.find("s3cret"), std::string::npos)
            << "a password shown: " << opened.status().message;
    }
}

TEST(RecordsOpenTest, TheDefaultStoreIsMadeOnFirstUseWithoutSetUp) {
    TempDir home;
    const char* old = getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    EXPECT_EQ(DefaultUrl(), "sqlite:" + home.path() + "/data/qvctl/records.db");
    auto opened = Open("");
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(opened.ok()) << opened.status().message;
    EXPECT_TRUE(std::filesystem::exists(home.path() + "/data/qvctl/records.db"));
    EXPECT_TRUE(opened.value()->Add(SampleRecord("bench-1", "S1", 1)).ok());
}

TEST(RecordsOpenTest, AFileThatIsNotAStoreIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const std::string path = dir.path() + "/notes.txt";
    const std::string text(2000, 'x');
    std::ofstream(path) << text;
    auto opened = Open("sqlite:" + path);
    EXPECT_FALSE(opened.ok());
    std::ifstream in(path);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, text);
}

// The serial number query must stay fast with a million records: it has to search an index,
// never scan the table.
TEST(RecordsOpenTest, FindingBySerialSearchesAnIndex) {
    TempDir dir;
    const std::string path = dir.path() + "/r.db";
    ASSERT_TRUE(Open("sqlite:" + path).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const char* filter : {"serial", "device_id", "station", "outcome"}) {
        const std::string sql = std::string("EXPLAIN QUERY PLAN SELECT id FROM records WHERE ") +
                                filter + " = 'x' ORDER BY started_ms DESC, id DESC LIMIT 100";
        std::string plan;
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int n, char** values, char**) {
                for (int i = 0; i < n; ++i)
                    *static_cast<std::string*>(out) += values[i] ? values[i] : "";
                return 0;
            },
            &plan, nullptr);
        EXPECT_NE(plan.find("USING INDEX records_by_"), std::string::npos)
            << filter << ": " << plan;
    }
    sqlite3_close(db);
}

}  // namespace
}  // namespace records::testing
