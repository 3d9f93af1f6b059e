// What the store does with what it is not meant to meet: a password in its address (never shown),
// a damaged store (refused, untouched), a store opened for reading only (nothing written), text
// that is not UTF-8 (made valid, its bytes kept).
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/records/redact.h"
#include "common/records/schema.h"
#include "common/records/tests/store_fixture.h"

namespace records::testing {
namespace {

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs SQL on a SQLite file directly, as a damaged or tampered file would hold it.
void Tamper(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST(RedactTest, NoMessageAboutAnAddressShowsItsPassword) {
    // Each address holds the secret S3CRET (or its pieces); whatever Open reports must not.
    const char* urls[] = {
        "postgresql://qv:S3C%zzRET@127.0.0.1/line",  // libpq echoes the bad token
        "postgresql://qv:S3CRET@[::1/line",          // libpq echoes the whole address
        "postgresql://qv:S3CRET@127.0.0.1:1/line?connect_timeout=2",
        "postgresql:///line?host=/nonexistent&sslpassword=S3CRET&password=S3CRET",
        "postgresql://db/line?PassWord=S3CRET",          // refused as unknown, still masked
        "postgresql://db/line?pass%77ord=S3C%52ET&x=1",  // a name and a value encoded
        "postgresql://qv:S3C/RET@127.0.0.1:1/line?connect_timeout=2",  // '/' in the password
        "postgresql://qv:S3C@RET@127.0.0.1:1/line?connect_timeout=2",  // '@' in the password
        "POSTGRESQL://qv:S3CRET@db/line",
        "Postgres://db/line?password=S3CRET",
        "postgresql:///line?host=/nonexistent&password=S3C%zzRET",
    };
    for (const std::string url : urls) {
        const auto opened = Open(url);
        ASSERT_FALSE(opened.ok()) << url;
        for (const std::string& shown : {opened.status().message, RedactUrl(url)}) {
            EXPECT_FALSE(shown.empty()) << url;
            for (const char* piece : {"S3C", "RET"}) {
                EXPECT_EQ(shown.find(piece), std::string::npos) << url << " shows " << shown;
            }
        }
    }
    EXPECT_EQ(RedactUrl("postgresql://qv:pw@db:5432/line?sslmode=require&password=x"),
              "postgresql://qv:***@db:5432/line?sslmode=require&password=***");
    EXPECT_EQ(RedactUrl("sqlite:/var/lib/line.db"), "sqlite:/var/lib/line.db");
}

// A damaged store is refused with a clear message, exit 2 in qvctl, and left byte for byte as it
// was; no read past its end, no exception out of the store.
TEST(FaultyStoreTest, ADamagedStoreIsRefusedAndLeftUntouched) {
    const struct {
        const char* what;
        std::string sql;  // applied to a store holding one record; empty: see `cut`
        bool cut;         // the file cut to its first two pages
        const char* says;
    } cases[] = {
        {"version -1", "UPDATE schema_version SET version = -1", false, "version is \"-1\""},
        {"version 999", "UPDATE schema_version SET version = 999", false, "newer"},
        {"version x", "UPDATE schema_version SET version = 'x'", false, "not a whole number"},
        {"two versions", "INSERT INTO schema_version VALUES (1)", false, "among others"},
        {"a number cell", "UPDATE records SET started_ms = 'soon'", false, "not a whole number"},
        {"a truncated file", "", true, "malformed"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "/r.db";
        {
            auto store = Open("sqlite:" + path);
            ASSERT_TRUE(store.ok());
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(
                    store.value()->Add(SampleRecord("b1", "S" + std::to_string(i), i)).ok());
            }
        }
        if (c.cut) {
            std::filesystem::resize_file(path, 2 * 4096);
        } else {
            Tamper(path, c.sql);
        }
        const std::string before = Bytes(path);
        std::string message;
        auto opened = Open("sqlite:" + path);
        if (opened.ok()) {
            auto found = opened.value()->Find({});
            ASSERT_FALSE(found.ok()) << c.what;
            message = found.status().message;
            EXPECT_EQ(found.status().code, Errc::kDamaged) << c.what << ": " << message;
        } else {
            message = opened.status().message;
            EXPECT_TRUE(opened.status().code == Errc::kDamaged ||
                        opened.status().code == Errc::kTooNew)
                << c.what << ": " << message;
        }
        EXPECT_NE(message.find(c.says), std::string::npos) << c.what << ": " << message;
        opened = Status::Error(Errc::kFailed, "closed");
        EXPECT_EQ(Bytes(path), before) << c.what;
    }
}

TEST(ReadOnlyOpenTest, OpeningForReadingWritesNothingAndRefusesAnOldStore) {
    TempDir dir;
    const std::string path = dir.path() + "/r.db";
    ASSERT_TRUE(Open("sqlite:" + path).ok());
    // Made readable by its owner only.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        auto store = Open("sqlite:" + path);
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(store.value()->Add(SampleRecord("b1", "S1", 1)).ok());
    }
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    const std::string before = Bytes(path);
    for (Access access : {Access::kRead, Access::kWrite}) {
        auto store = Open("sqlite:" + path, access);
        ASSERT_TRUE(store.ok()) << store.status().message;
        EXPECT_EQ(store.value()->Find({}).value().size(), 1u);
    }
    EXPECT_EQ(Bytes(path), before);
    EXPECT_FALSE(Open("sqlite:" + dir.path() + "/none.db", Access::kRead).ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none.db"));

    // A store of an older version is not upgraded by a reader.
    const std::string old = dir.path() + "/old.db";
    {
        auto raw = internal::OpenSqlite(old);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(internal::UpgradeSchema(*raw.value(), 2).ok());
    }
    const std::string old_before = Bytes(old);
    auto refused = Open("sqlite:" + old, Access::kRead);
    EXPECT_EQ(refused.status().code, Errc::kFailed);
    EXPECT_NE(refused.status().message.find("older"), std::string::npos)
        << refused.status().message;
    EXPECT_EQ(Bytes(old), old_before);

    // SQLite's URI form would let an address change how the file is opened.
    for (const char* url : {"sqlite:file:x.db?mode=memory", "sqlite:FILE:/tmp/x.db"}) {
        EXPECT_EQ(Open(url).status().code, Errc::kBadUrl) << url;
    }
}

TEST(ReadOnlyOpenTest, AReadOnlyDatabaseRoleReadsTheStore) {
    std::string why;
    PgServer* server = SharedServer(&why);
    if (!server) GTEST_SKIP() << why;
    const std::string url = server->NewDatabase();
    {
        auto store = Open(url);
        ASSERT_TRUE(store.ok()) << store.status().message;
        ASSERT_TRUE(store.value()->Add(SampleRecord("b1", "S1", 1)).ok());
        auto raw = internal::OpenPostgres(url, url);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.value()
                        ->ExecScript("DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN "
                                     "duplicate_object THEN NULL; END $$; GRANT SELECT ON ALL "
                                     "TABLES IN SCHEMA public TO reader")
                        .ok());
    }
    const std::string reader = url.substr(0, url.find("&user=")) + "&user=reader";
    for (Access access : {Access::kRead, Access::kWrite}) {
        auto store = Open(reader, access);
        ASSERT_TRUE(store.ok()) << store.status().message;
        EXPECT_EQ(store.value()->Find({}).value().size(), 1u);
        EXPECT_EQ(store.value()->YieldByHour({}).value().size(), 1u);
    }
}

class TextTest : public StoreTest {};
RECORDS_ON_BOTH_BACKENDS(TextTest);

// What a device answers may be any bytes; the record is kept, valid, with those bytes beside it.
TEST_P(TextTest, TextThatIsNotUtf8IsStoredValidWithItsBytesKept) {
    Record r = SampleRecord("b1", "S1", 1, "failed");
    r.reason = "bad \xff\x41";
    r.version_after = std::string("1.\0", 3) + "2";
    r.steps[0].name = "fl\xc3";
    r.qc_report = "caf\xc3\xa9 \xe2\x82\xac";  // valid: kept as it is
    auto added = store_->Add(r);
    ASSERT_TRUE(added.ok()) << added.status().message;
    auto found = store_->Find({});
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    const Record& got = found->at(0);
    EXPECT_EQ(got.reason,
              "bad \xef\xbf\xbd"
              "A");
    EXPECT_EQ(got.version_after,
              "1.\xef\xbf\xbd"
              "2");
    EXPECT_EQ(got.steps[0].name, "fl\xef\xbf\xbd");
    EXPECT_EQ(got.qc_report, r.qc_report);
    EXPECT_EQ(got.raw_text, "version_after=312e0032\nreason=62616420ff41\nstep0.name=666cc3\n");
    // A stage forwarding it keeps the bytes noted.
    auto other = OpenOrDie(FreshUrl("other"));
    ASSERT_TRUE(other->Add(got).ok());
    EXPECT_EQ(other->Find({}).value().at(0).raw_text, got.raw_text);
    EXPECT_TRUE(store_->UpsertLive({"b1", "COM\xfe", "d", "flash", 1, "", 1}).ok());
}

}  // namespace
}  // namespace records::testing
