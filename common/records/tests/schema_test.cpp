// The schema upgrades itself: a store written at version 1 is brought to the latest version with
// its data kept, a store from a newer program is left alone, and processes opening a new store at
// once all find it ready.
#include "common/records/schema.h"

#include "common/records/tests/store_fixture.h"

namespace records::testing {
namespace {

using internal::Connection;

Result<std::unique_ptr<Connection>> Raw(const std::string& url) {
    if (url.rfind("sqlite:", 0) == 0) return internal::OpenSqlite(url.substr(7));
    return internal::OpenPostgres(url, url);
}

class SchemaTest : public StoreTest {
protected:
    void SetUp() override {
        url_ = FreshUrl("old");
        if (url_.empty()) GTEST_SKIP() << skip_;
    }
};
RECORDS_ON_BOTH_BACKENDS(SchemaTest);

TEST_P(SchemaTest, AStoreOfVersionOneIsUpgradedWithItsRecordsKept) {
    {
        auto raw = Raw(url_);
        ASSERT_TRUE(raw.ok()) << raw.status().message;
        auto version = internal::UpgradeSchema(*raw.value(), 1);
        ASSERT_TRUE(version.ok()) << version.status().message;
        ASSERT_EQ(version.value(), 1);
        // A record as the first version wrote it.
        ASSERT_TRUE(
            raw.value()
                ->ExecScript("INSERT INTO records VALUES ('0b9d1f8e-3c55-4a2e-9d7a-5a1f2e3c4d5e', "
                             "'bench-1', 'ana', 'COM3', 'd1', 'Z31A0000001', '1.0', '1.1', 'ok', "
                             "'', 'passed', '', 1000, 2000); INSERT INTO record_steps VALUES "
                             "('0b9d1f8e-3c55-4a2e-9d7a-5a1f2e3c4d5e', 0, 'flash', 'passed', "
                             "1000, 1900, 2)")
                .ok());
    }
    auto opened = Open(url_);
    ASSERT_TRUE(opened.ok()) << opened.status().message;
    Store& store = *opened.value();
    EXPECT_EQ(store.SchemaVersion().value(), internal::LatestSchemaVersion());
    Query q;
    q.serial = "Z31A0000001";
    auto found = store.Find(q);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).version_after, "1.1");
    ASSERT_EQ(found->at(0).steps.size(), 1u);
    EXPECT_EQ(found->at(0).steps[0].retries, 2);
    // What later versions brought works on the upgraded store.
    EXPECT_TRUE(store.CreatePool({"p", "P", 1, 9, 1}).ok());
    EXPECT_TRUE(store.UpsertLive({"bench-1", "COM3", "d1", "qc", 50, "", 1}).ok());
}

TEST_P(SchemaTest, AStoreFromANewerProgramIsRefusedAndLeftUntouched) {
    ASSERT_TRUE(Open(url_).ok());
    {
        auto raw = Raw(url_);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.value()->ExecScript("UPDATE schema_version SET version = 99").ok());
    }
    auto opened = Open(url_);
    EXPECT_EQ(opened.status().code, Errc::kTooNew) << opened.status().message;
    auto raw = Raw(url_);
    ASSERT_TRUE(raw.ok());
    std::vector<internal::Row> rows;
    ASSERT_TRUE(raw.value()->Exec("SELECT version FROM schema_version", {}, &rows).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Int(0), 99);
}

TEST_P(SchemaTest, ProcessesOpeningANewStoreAtOnceAllFindItReady) {
    const std::string url = url_;
    auto results = InChildren(4, [&](int i) -> std::string {
        auto opened = Open(url);
        if (!opened.ok()) return opened.status().message;
        auto added = opened.value()->Add(SampleRecord("bench-" + std::to_string(i), "S", i));
        return added.ok() ? "ok" : added.status().message;
    });
    EXPECT_EQ(results, std::vector<std::string>(4, "ok"));
    auto opened = Open(url);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value()->Find({})->size(), 4u);
}

}  // namespace
}  // namespace records::testing
