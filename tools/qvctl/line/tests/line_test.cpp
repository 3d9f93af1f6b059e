// The pieces of a station's records that need no device: the record a job log builds, the live
// feed's pace, and the formats and times of `qvctl records`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "line/job_log.h"
#include "line/live_feed.h"
#include "line/records_format.h"

namespace qvctl {
namespace {

// The clock is a lambda over `now`, so each step and the job get exact times: the job runs from
// 1000 to 4000, "identify" from 1000 to 1500, and "write db" from 1500 to 4000.
TEST(JobLogTest, BuildsTheRecordWithVersionsBeforeAndAfterTheWriteAndTheImageDigest) {
    int64_t now = 1000;
    // The station and operator given here come back as the record's station and operator_name.
    JobLog log({"bench-2", "ana"}, "COM3", [&] { return now; });
    log.StepStarted("identify");
    log.Note(JobLog::Part::kDeviceId, "Z40P012");
    log.Note(JobLog::Part::kFirmware, "1.20");
    now = 1500;
    log.StepStarted("write db");  // ends "identify" as passed
    const std::string path = ::testing::TempDir() + "/joblog-image.bin";
    std::ofstream(path, std::ios::binary) << "abc";
    EXPECT_TRUE(log.AddImage("db:image.bin", path));
    // An image whose file cannot be read gives false but is still listed, with an empty digest
    // (checked below), so the record shows every image the job named.
    EXPECT_FALSE(log.AddImage("fw:gone.bin", path + ".missing"));
    log.Note(JobLog::Part::kFirmware, "1.30");
    log.Note(JobLog::Part::kVoice, "2.0");
    now = 4000;
    const records::Record r = log.Finish("failed", "write db: CheckSumErr");
    EXPECT_EQ(r.station, "bench-2");
    EXPECT_EQ(r.operator_name, "ana");
    EXPECT_EQ(r.id.size(), 36u);
    // A version is three parts joined by '/' with '-' for a part never noted. Firmware 1.20 was
    // noted before the write, so the "before" version is "1.20/-/-". Firmware 1.30 and voice 2.0
    // were noted after it, so the "after" version is "1.30/-/2.0".
    EXPECT_EQ(r.version_before, "1.20/-/-");
    EXPECT_EQ(r.version_after, "1.30/-/2.0");
    ASSERT_EQ(r.images.size(), 2u);
    EXPECT_EQ(r.images[0].size, 3);
    // The digest is of the three bytes written to the file, and the size counts those same bytes.
    EXPECT_EQ(r.images[0].sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(r.images[1].sha256, "");
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_EQ(r.steps[0].outcome, "passed");
    EXPECT_EQ(r.steps[1].outcome, "failed");  // the open step ends with the job
    // The open step started at 1500 and ends when Finish runs at 4000: 4000 - 1500 = 2500.
    EXPECT_EQ(r.steps[1].ended_ms - r.steps[1].started_ms, 2500);
    EXPECT_EQ(std::tie(r.started_ms, r.ended_ms), std::make_tuple(int64_t{1000}, int64_t{4000}));
    EXPECT_EQ(r.reason, "write db: CheckSumErr");
    // A second Finish is expected to carry no reason, so the first job's reason does not carry
    // over.
    EXPECT_EQ(log.Finish("passed", "ignored").reason, "");
    std::remove(path.c_str());
}

// Each call to the lambda collects one write, under a mutex, so the count can be checked once the
// feed is gone.
TEST(LiveFeedTest, WritesTheLatestStateOfEachPortAtMostOnceAPeriodAndFlushesAtTheEnd) {
    std::mutex mutex;
    std::vector<records::LiveState> written;
    {
        LiveFeed feed(
            [&](const records::LiveState& s) {
                std::lock_guard lock(mutex);
                written.push_back(s);
            },
            std::chrono::milliseconds(200));
        // There are 101 rounds about 3 ms apart, so roughly 300 ms against a 200 ms period. That
        // allows one or two paced writes per port plus the final flush; the bound of 4 leaves
        // slack for a slow scheduler.
        for (int i = 0; i <= 100; ++i) {
            feed.Set({"", "COM3", "", "write db", i, "", 0});
            feed.Set({"", "COM4", "", "identify", 0, "", 0});
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        feed.Set({"", "COM3", "", "write db", 100, "ok", 0});
    }
    // About 300 ms of sets: a write or two a port, then the end, never one per set.
    int com3 = 0;
    for (const auto& s : written) com3 += s.port == "COM3";
    EXPECT_GE(com3, 1);
    EXPECT_LE(com3, 4);
    // The last COM3 write must be the state set after the loop, which only the flush when the feed
    // is destroyed can deliver.
    const auto last3 = std::find_if(written.rbegin(), written.rend(),
                                    [](const records::LiveState& s) { return s.port == "COM3"; });
    EXPECT_EQ(last3->outcome, "ok");
}

// The first write blocks until `release` is set. The final state is set while that write is still
// running, and the feed is destroyed before the releaser thread frees it. The destructor must wait
// for the running write and then still write the pending "ok" state.
TEST(LiveFeedTest, AStateSetWhileAWriteRunsAndTheEndIsAskedIsWrittenToo) {
    std::mutex mutex;
    std::vector<records::LiveState> written;
    std::promise<void> in_write;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    std::thread releaser;
    {
        LiveFeed feed(
            [&](const records::LiveState& s) {
                {
                    std::lock_guard lock(mutex);
                    written.push_back(s);
                }
                if (first.exchange(false)) {
                    in_write.set_value();
                    released.wait();  // a slow store: the job's last state and the end come now
                }
            },
            std::chrono::milliseconds(10));
        feed.Set({"", "COM3", "", "write db", 50, "", 0});
        in_write.get_future().wait();
        feed.Set({"", "COM3", "", "write db", 100, "ok", 0});
        // The releaser starts inside the scope so that it is already running while the feed's
        // destructor waits; without it the destructor would block forever on the first write.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            release.set_value();
        });
    }
    releaser.join();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back().outcome, "ok");
}

TEST(RecordsFormatTest, TimesFiltersTake) {
    const int64_t now = 1714560000000;  // 2024-05-01T10:40:00Z
    const struct {
        const char* text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"2024-05-01", 1714521600000}, {"2024-05-01T10:40", now},
        {"2024-05-01T10:40:00Z", now}, {"2024-05-01 10:40:30", now + 30000},
        {"30m", now - 1800000},        {"7d", now - 7 * 86400000LL},
        {"2024-04-31", std::nullopt},  // no such day
        {"2024-13-01", std::nullopt},  {"yesterday", std::nullopt},
        {"5w", std::nullopt},          {"", std::nullopt},
    };
    // A date alone means its midnight: 10 h 40 min (38,400,000 ms) before `now`. A time with no
    // zone is read as UTC. "30m" and "7d" count back from `now`. Days that do not exist, unknown
    // units, words and empty text give no time.
    for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text, now), c.ms) << c.text;
    EXPECT_EQ(FormatUtc(now), "2024-05-01T10:40:00Z");
}

TEST(RecordsFormatTest, CsvQuotesWhatWouldBreakALineAndDefusesFormulas) {
    records::Record r;
    r.id = "id1";
    r.station = "bench, 2";
    r.reason = "said \"no\"\nthen left";
    r.serial = "=HYPERLINK(1)";
    r.images = {{"db:a.bin", 3, "ab"}};
    r.steps = {{"identify", "passed", 0, 0, 0}, {"write db", "failed", 0, 0, 0}};
    const std::string csv = FormatRecordCsv({r});
    // The row starts after the header line. Lines end in "\r\n", while a bare "\n" inside a quoted
    // field stays in the row.
    const std::string row = csv.substr(csv.find("\r\n") + 2);
    EXPECT_NE(row.find(",\"bench, 2\","), std::string::npos) << row;
    // A field holding a quote or a line break is quoted, and each quote inside it is doubled.
    EXPECT_NE(row.find(",\"said \"\"no\"\"\nthen left\"\r\n"), std::string::npos) << row;
    // A leading '=' is defused with an apostrophe, so a spreadsheet shows the text instead of
    // running it.
    EXPECT_NE(row.find(",'=HYPERLINK(1),"), std::string::npos) << row;
    // Images are written as "name size digest", and steps as "name outcome" joined by "; ".
    EXPECT_NE(row.find(",db:a.bin 3 ab,identify passed; write db failed,"), std::string::npos)
        << row;
    const std::string table = FormatRecordTable({r});
    EXPECT_EQ(table.rfind("Started", 0), 0u);
    EXPECT_EQ(RecordJson(r)["steps"][1]["outcome"], "failed");
}

// A field a spreadsheet would run, or a terminal would obey, is shown defused.
TEST(RecordsFormatTest, CsvDefusesFormulasAndTheTableEscapesControlCharacters) {
    const struct {
        std::string reason;
        std::string csv;    // the reason's CSV field
        std::string table;  // the reason in the table
    } cases[] = {
        {"-2+3", "'-2+3", "-2+3"},
        {"+cmd", "'+cmd", "+cmd"},
        {"@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
        {"\t=1+1", "'\t=1+1", "\\t=1+1"},
        {"\r=1+1", "\"'\r=1+1\"", "\\r=1+1"},
        {"a\x1b[2Jb", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"bell\x07 del\x7f", "bell\x07 del\x7f", "bell\\x07 del\\x7f"},
        {"csi \xc2\x9b"
         "31m",
         "csi \xc2\x9b"
         "31m",
         "csi \\x9b"
         "31m"},
        {"caf\xc3\xa9 - ok", "caf\xc3\xa9 - ok", "caf\xc3\xa9 - ok"},
    };
    for (const auto& c : cases) {
        records::Record r;
        r.id = "id1";
        r.outcome = "failed";
        r.reason = c.reason;
        const std::string csv = FormatRecordCsv({r});
        EXPECT_NE(csv.find(",failed," + c.csv + "\r\n"), std::string::npos) << c.csv << "\n" << csv;
        const std::string table = FormatRecordTable({r});
        const std::string last = table.substr(table.find('\n') + 1);
        // The reason is the last column of the table's row, so the row must end with its escaped
        // form and a newline.
        EXPECT_EQ(last.substr(last.size() - c.table.size() - 1), c.table + "\n") << table;
    }
}

}  // namespace
}  // namespace qvctl
