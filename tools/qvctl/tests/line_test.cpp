// qvctl on a production line: records and serial numbers from a pool, on the embedded SQLite
// store and on a PostgreSQL server several stations share, against simulated devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common/records/store.h"
#include "common/records/testsupport/pg_server.h"
#include "sim/z31sim.h"

namespace {

using namespace std::chrono_literals;
using qvctl_test::Child;
using qvctl_test::JsonLines;
using qvctl_test::Result;
using qvctl_test::RunQvctl;

// A fast device in download mode with no serial number stored (or `serial`).
z31sim::DeviceConfig Fresh(int port, const std::string& serial = "") {
    z31sim::DeviceConfig cfg;
    cfg.port_number = port;
    cfg.nmea_baud = 115200;
    cfg.command_baud = 115200;
    cfg.start_mode = z31sim::Mode::Download;
    cfg.nmea_period_ms = 100;
    // The device ID is "Z40P" plus 1000 + port, so port 5 is "Z40P1005", which the CSV check of
    // the first test expects to find.
    cfg.device_id = "Z40P" + std::to_string(1000 + port);
    cfg.serial_number = serial;
    return cfg;
}

// Each test gets its own port folder and data folder, and `devices_` keeps one simulated device
// per port number for as long as the test needs it.
class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default store and every station's stage live in this test's own folder.
        setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    }
    // Plugging a port that already holds a device replaces it, and the old device is destroyed.
    // Paced devices take data in slowly, which the tests use to keep a write running while a fault
    // is injected.
    z31sim::Device& Plug(int port, const std::string& serial = "", bool paced = false) {
        auto& d = devices_[port];
        d = std::make_unique<z31sim::Device>(dir_.path(), Fresh(port, serial));
        d->SetPacedReception(paced);
        return *d;
    }
    // An empty `records` leaves out `--records`, so qvctl uses its default store under
    // XDG_DATA_HOME. The operator "ana" is added to every command and is checked on the records.
    std::vector<std::string> Args(const std::string& records, const std::string& station,
                                  std::vector<std::string> args) {
        std::vector<std::string> all = {"--port-dir", dir_.path(), "--model", "Z40PRO"};
        if (!records.empty()) all.insert(all.end(), {"--records", records});
        all.insert(all.end(), {"--station", station, "--operator", "ana"});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // `pool create NAME --prefix PREFIX` of numbers 1..last, `width` digits, on `records`; its
    // exit code.
    int CreatePool(const std::string& records, const std::string& station, const std::string& name,
                   const std::string& prefix, const std::string& last, const std::string& width) {
        return RunQvctl(Args(records, station,
                             {"pool", "create", name, "--prefix", prefix, "--first", "1", "--last",
                              last, "--width", width}))
            .exit;
    }
    // Writes deterministic bytes (i * 7, truncated to a char) to the same db.img on each call, so
    // a later call overwrites the earlier image.
    std::string Image(size_t size) {
        const std::string path = dir_.path() + "/db.img";
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    // On failure it records a non-fatal failure and returns nullptr, so callers must ASSERT_TRUE
    // the result before using it.
    static std::unique_ptr<records::Store> OpenStore(const std::string& url) {
        auto opened = records::Open(url);
        EXPECT_TRUE(opened.ok()) << opened.status().message;
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    z31sim::PortDir dir_;
    std::map<int, std::unique_ptr<z31sim::Device>> devices_;
};

TEST_F(LineTest, OnTheDefaultStoreADeviceThatHoldsANumberIsNotNumberedAndNoNumberIsSpentOnIt) {
    ASSERT_EQ(CreatePool("", "bench-1", "Z31A", "Z31A", "9999999", "7"), 0);
    Plug(3);
    Plug(4, "OLD0001");  // holds a number already: none is reserved or voided for it
    const std::string image = Image(5000);
    Result r =
        RunQvctl(Args("", "bench-1",
                      {"batch", "--ports", "3-4", "--write", "db", image, "--serial-from", "Z31A"}),
                 60s);
    // Port 3 passes and port 4 fails, and the batch exits 1 because one of its jobs failed, not 0
    // or 2.
    ASSERT_EQ(r.exit, 1) << r.err;
    const std::string given = devices_[3]->StoredSerialNumber();
    EXPECT_EQ(devices_[4]->StoredSerialNumber(), "OLD0001");

    // Kept in the store made on first use, with no set-up.
    auto store = OpenStore(records::DefaultUrl());
    ASSERT_TRUE(store);
    // One number is used and none is voided or left reserved, which shows that the device already
    // holding OLD0001 cost the pool nothing.
    auto used = store->ListNumbers("Z31A", {records::NumberState::kUsed});
    auto voided = store->ListNumbers("Z31A", {records::NumberState::kVoid});
    ASSERT_TRUE(used.ok() && voided.ok());
    ASSERT_EQ(used->size(), 1u);
    EXPECT_EQ(voided->size(), 0u);
    EXPECT_EQ(store->ShowPool("Z31A")->reserved, 0);
    EXPECT_EQ(used->at(0).serial, given);
    // The live state names each port's device by the number it was given, and how it ended.
    auto live = store->ListLive("bench-1");
    ASSERT_TRUE(live.ok());
    ASSERT_EQ(live->size(), 2u);
    // The first live entry is taken to be port 3 (the numbered device), named by the serial it was
    // given rather than its factory ID.
    EXPECT_EQ(live->at(0).device_id, given);
    EXPECT_EQ(live->at(0).outcome, "ok");
    // rfind with position 0 tests only for a prefix, so outcomes such as "failed: ..." are
    // accepted.
    EXPECT_EQ(live->at(1).outcome.rfind("failed", 0), 0u) << live->at(1).outcome;

    Result list = RunQvctl(Args("", "bench-1", {"--json", "records"}));
    ASSERT_EQ(list.exit, 0) << list.err;
    const auto recs = JsonLines(list.out).back()["records"];
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& rec : recs) {
        EXPECT_EQ(rec["station"], "bench-1");
        EXPECT_EQ(rec["operator"], "ana");
        EXPECT_EQ(rec["version_before"], "1.20/2024.05.1/1.05");
        ASSERT_EQ(rec["images"].size(), 1u);
        EXPECT_EQ(rec["images"][0]["size"], 5000);
        // A SHA-256 digest in hex is 64 characters.
        EXPECT_EQ(rec["images"][0]["sha256"].get<std::string>().size(), 64u);
        if (rec["port"] == "COM3") {
            EXPECT_EQ(rec["outcome"], "passed");
            EXPECT_EQ(rec["serial_number"], given);
            EXPECT_EQ(used->at(0).record_id, rec["id"]);
        } else {
            EXPECT_EQ(rec["outcome"], "failed");
            EXPECT_NE(rec["reason"].get<std::string>().find(
                          "holds serial number OLD0001 already: not numbered"),
                      std::string::npos)
                << rec["reason"];
        }
    }
    // The next device gets the next number; a single command numbers too.
    devices_.clear();
    Plug(5);
    Result one = RunQvctl(
        Args("", "bench-1", {"--port", "5", "serial", "set", "--serial-from", "Z31A"}), 30s);
    ASSERT_EQ(one.exit, 0) << one.err;
    const std::string third = devices_[5]->StoredSerialNumber();
    // The number has prefix Z31A and is padded to 7 digits, and it is 2 because number 1 went to
    // port 3 in the batch above.
    EXPECT_EQ(third, "Z31A0000002");
    Result found = RunQvctl(Args("", "x", {"records", "--serial", third, "--csv"}));
    // The CSV row carries the port, the device ID (1000 + 5 gives Z40P1005) and the serial, in
    // that order and next to each other.
    EXPECT_NE(found.out.find(",COM5,Z40P1005," + third + ","), std::string::npos) << found.out;
}

// Flash-on-plug keeps a record of each device it services and numbers each from the pool; a
// device plugged in again is skipped and numbered no second time.
TEST_F(LineTest, WatchRecordsAndNumbersEachDeviceItServicesOnce) {
    // The pool has width 2 and runs up to 99, so it hands out Z31W01 through Z31W99.
    ASSERT_EQ(CreatePool("", "bench-2", "Z31W", "Z31W", "99", "2"), 0);
    Child watch(
        Args("", "bench-2", {"--find", "Z40PRO", "--json", "watch", "--serial-from", "Z31W"}));
    // Polls for up to 1200 × 50 ms = 60 s, counting "device" events in the output so far. On
    // timeout it returns 0, so the ASSERT_EQ that follows fails instead of hanging.
    const auto serviced = [&](size_t count) {
        for (int i = 0; i < 1200; ++i) {
            size_t n = 0;
            for (const auto& e : JsonLines(watch.OutSoFar())) n += e["event"] == "device";
            if (n >= count) return n;
            std::this_thread::sleep_for(50ms);
        }
        return size_t{0};
    };
    // Devices the finder knows as the model by their device ID.
    const auto plug = [&](int port, const std::string& serial) {
        z31sim::DeviceConfig cfg = Fresh(port, serial);
        cfg.device_id = "Z40P012";
        devices_[port] = std::make_unique<z31sim::Device>(dir_.path(), cfg);
    };
    plug(3, "");
    ASSERT_EQ(serviced(1), 1u);
    plug(4, "");
    ASSERT_EQ(serviced(2), 2u);
    // Port 3 is unplugged, and the pause gives watch time to see it gone before the same port
    // returns with a device that already holds Z31W01.
    devices_[3].reset();
    std::this_thread::sleep_for(300ms);
    plug(3, "Z31W01");  // back again with the number it got
    ASSERT_EQ(serviced(3), 3u);
    watch.Signal(SIGINT);
    ASSERT_EQ(watch.Wait(60s).exit, 0);

    Result list = RunQvctl(Args("", "bench-2", {"--json", "records"}));
    ASSERT_EQ(list.exit, 0) << list.err;
    std::map<std::string, std::string> serial_by_port;
    const auto recs = JsonLines(list.out).back()["records"];
    for (const auto& rec : recs) {
        if (rec["outcome"] == "passed") serial_by_port[rec["port"]] = rec["serial_number"];
    }
    // The map keeps the last passed record per port, so any passed record for the re-plugged port
    // 3 must still carry Z31W01, and COM4 got the next number, Z31W02.
    EXPECT_EQ(serial_by_port,
              (std::map<std::string, std::string>{{"COM3", "Z31W01"}, {"COM4", "Z31W02"}}));
    EXPECT_EQ(devices_[4]->StoredSerialNumber(), "Z31W02");
}

// One PostgreSQL server for the tests that need it.
records::testing::PgServer* Server(std::string* why) {
    static std::string reason;
    static auto server = records::testing::PgServer::Start(&reason);
    *why = reason;
    return server.get();
}

// Each test gets a fresh database on the shared server with pool P already made: prefix Z31A,
// numbers 1..9999999, 7 digits.
class SharedLineTest : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        std::string why;
        server_ = Server(&why);
        if (!server_) GTEST_SKIP() << why;
        url_ = server_->NewDatabase();
        ASSERT_FALSE(url_.empty());
        ASSERT_EQ(CreatePool(url_, "office", "P", "Z31A", "9999999", "7"), 0);
    }
    records::testing::PgServer* server_ = nullptr;
    std::string url_;
};

// Station s runs ports s*8+1 to s*8+8, for example st0 on 1-8 and st3 on 25-32, all four at once
// from the same pool.
TEST_F(SharedLineTest, FourStationsNumberThirtyTwoDevicesFromOnePoolDenselyAndOnce) {
    for (int port = 1; port <= 32; ++port) Plug(port);
    std::vector<std::unique_ptr<Child>> stations;
    for (int s = 0; s < 4; ++s) {
        const std::string ports = std::to_string(s * 8 + 1) + "-" + std::to_string(s * 8 + 8);
        stations.push_back(std::make_unique<Child>(Args(
            url_, "st" + std::to_string(s), {"batch", "--ports", ports, "--serial-from", "P"})));
    }
    for (auto& s : stations) {
        Result r = s->Wait(120s);
        EXPECT_EQ(r.exit, 0) << r.err;
    }
    std::set<std::string> on_devices;
    for (int port = 1; port <= 32; ++port) on_devices.insert(devices_[port]->StoredSerialNumber());
    std::set<std::string> dense;
    // The count of zeros is 6 minus one for two-digit n: n=5 gives "Z31A0000005" and n=32 gives
    // "Z31A0000032". This only holds up to 99, which covers the 32 devices.
    for (int n = 1; n <= 32; ++n)
        dense.insert("Z31A" + std::string(6 - (n > 9), '0') + std::to_string(n));
    EXPECT_EQ(on_devices, dense);

    auto store = OpenStore(url_);
    ASSERT_TRUE(store);
    auto all = store->Find({});
    ASSERT_TRUE(all.ok());
    std::multiset<std::string> recorded;
    for (const auto& r : all.value()) {
        EXPECT_EQ(r.outcome, "passed") << r.reason;
        recorded.insert(r.serial);
    }
    EXPECT_EQ(recorded, std::multiset<std::string>(dense.begin(), dense.end()));
    auto counts = store->ShowPool("P");
    ASSERT_TRUE(counts.ok());
    // All 32 numbers are used and none remains reserved or void, so concurrent stations neither
    // skipped nor wasted a number.
    EXPECT_EQ(std::tie(counts->used, counts->reserved, counts->void_count),
              std::make_tuple(int64_t{32}, int64_t{0}, int64_t{0}));
    // The live state: every port of every station, ended.
    auto live = store->ListLive("");
    ASSERT_TRUE(live.ok());
    EXPECT_EQ(live->size(), 32u);
    for (const auto& l : live.value()) EXPECT_EQ(l.outcome, "ok") << l.station << " " << l.port;
}

TEST_F(SharedLineTest, ServerStoppedMidRunJobsFinishFromTheBlockAndRecordsArriveOnceAfterSync) {
    for (int port = 1; port <= 4; ++port) Plug(port);
    for (int port = 5; port <= 8; ++port) Plug(port, "", /*paced=*/true);
    // Ports 5–8 are paced and slow, so they are still writing when the server is stopped.
    const std::string image = Image(40000);  // about 3.5 s a paced device
    Child batch(Args(url_, "st1",
                     {"batch", "--ports", "1-8", "--write", "db", image, "--serial-from", "P",
                      "--serial-reserve", "8"}));
    // The fast four are numbered from the server; then it goes away.
    auto store = OpenStore(url_);
    ASSERT_TRUE(store);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto c = store->ShowPool("P");
        // Waits for four used numbers in the pool, which means the fast devices got theirs from
        // the server before it goes away.
        if (c.ok() && c->used >= 4) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the fast devices were not numbered";
        std::this_thread::sleep_for(20ms);
    }
    store.reset();
    ASSERT_TRUE(server_->Stop());
    Result r = batch.Wait(120s);
    // With the server stopped, the slow jobs must take their numbers from the block of 8 that the
    // station reserved and still exit 0.
    EXPECT_EQ(r.exit, 0) << r.err;
    std::set<std::string> serials;
    for (int port = 1; port <= 8; ++port) serials.insert(devices_[port]->StoredSerialNumber());
    EXPECT_EQ(serials.size(), 8u);
    EXPECT_EQ(serials.count(""), 0u);

    // Back again: the stage goes over once, a second sync finds nothing.
    ASSERT_TRUE(server_->Resume());
    Result sync = RunQvctl(Args(url_, "st1", {"--json", "records", "sync"}));
    ASSERT_EQ(sync.exit, 0) << sync.err;
    // Only the four jobs that ran while the server was away were staged, so sync forwards four
    // records and four numbers.
    EXPECT_EQ(JsonLines(sync.out).back()["records"], 4);
    EXPECT_EQ(JsonLines(sync.out).back()["numbers"], 4);
    // The first sync emptied the stage, so a second sync forwards nothing, and no record arrives
    // twice.
    Result again = RunQvctl(Args(url_, "st1", {"--json", "records", "sync"}));
    EXPECT_EQ(JsonLines(again.out).back()["records"], 0);

    store = OpenStore(url_);
    ASSERT_TRUE(store);
    auto all = store->Find({});
    ASSERT_TRUE(all.ok());
    std::multiset<std::string> recorded;
    for (const auto& rec : all.value()) recorded.insert(rec.serial);
    EXPECT_EQ(recorded, std::multiset<std::string>(serials.begin(), serials.end()));
    auto used = store->ListNumbers("P", {records::NumberState::kUsed});
    ASSERT_TRUE(used.ok());
    EXPECT_EQ(used->size(), 8u);
    auto counts = store->ShowPool("P");
    ASSERT_TRUE(counts.ok());
    // After sync nothing is left reserved or void, and the pool reports four numbers in blocks.
    EXPECT_EQ(std::tie(counts->in_blocks, counts->reserved, counts->void_count),
              std::make_tuple(int64_t{4}, int64_t{0}, int64_t{0}));
}

TEST_F(SharedLineTest,
       NumberingIsRefusedBeforeAnyDeviceIsTouchedWhenTheServerIsAwayAndNoBlockIsHeld) {
    z31sim::Device& d = Plug(3);
    ASSERT_TRUE(server_->Stop());
    // Station st9 has never held a block, so with the server away it has nothing to number from.
    Result r = RunQvctl(Args(url_, "st9", {"batch", "--ports", "3", "--serial-from", "P"}), 60s);
    ASSERT_TRUE(server_->Resume());
    // Exit code 2, together with the empty command list below, shows the refusal came before any
    // device was contacted.
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("holds no number of pool P"), std::string::npos) << r.err;
    EXPECT_TRUE(d.ReceivedCommands().empty());
}

}  // namespace
