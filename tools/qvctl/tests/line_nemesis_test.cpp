// The line's promise under faults (nemesis.h), and the faults one at a time: a server that hangs
// or stops mid-run, a stage's block from another server, a record the server refuses, a station
// killed mid-job.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common/records/store.h"
#include "common/records/testsupport/pg_server.h"
#include "nemesis.h"
#include "sim/z31sim.h"

namespace {

using namespace std::chrono_literals;
using qvctl_test::Child;
using qvctl_test::JsonLines;
using qvctl_test::Result;
using qvctl_test::RunQvctl;
using Clock = std::chrono::steady_clock;

// Every call to the server is bounded at this many seconds in the stations under test.
constexpr const char* kCallBoundS = "1";

z31sim::DeviceConfig Fresh(int port) {
    z31sim::DeviceConfig cfg;
    cfg.port_number = port;
    cfg.nmea_baud = 115200;
    cfg.command_baud = 115200;
    cfg.start_mode = z31sim::Mode::Download;
    cfg.nmea_period_ms = 100;
    cfg.device_id = "Z40P" + std::to_string(10000 + port);
    cfg.serial_number = "";  // none stored yet
    return cfg;
}

records::testing::PgServer* Server(std::string* why) {
    static std::string reason;
    static auto server = records::testing::PgServer::Start(&reason);
    *why = reason;
    return server.get();
}

// Adds a trigger to the store at `url` that refuses (SQLSTATE 22021, as for text that is not
// UTF-8) every record of port `port`.
bool RefuseRecordsOf(const std::string& url, const std::string& port) {
    PGconn* conn = PQconnectdb(url.substr(url.find("postgresql")).c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    const std::string sql =
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.port = '" +
        port +
        "' THEN RAISE EXCEPTION 'invalid byte sequence' USING ERRCODE = '22021'; END IF; "
        "RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE INSERT ON records FOR EACH ROW "
        "EXECUTE FUNCTION refuse();";
    if (ok) {
        PGresult* res = PQexec(conn, sql.c_str());
        ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
    }
    PQfinish(conn);
    return ok;
}

class LineFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
        setenv("QVCTL_RECORDS_TIMEOUT", kCallBoundS, 1);
        std::string why;
        server_ = Server(&why);
        if (!server_) GTEST_SKIP() << why;
        url_ = server_->NewDatabase();
        ASSERT_FALSE(url_.empty());
        ASSERT_EQ(CreatePool(), 0);
    }
    void TearDown() override {
        if (server_) {
            server_->Thaw();
            server_->Resume();  // no harm when it runs
        }
    }
    int CreatePool() {
        return RunQvctl(Args("office", {"pool", "create", "P", "--prefix", "Z31A", "--first", "1",
                                        "--last", "9999999", "--width", "7"}))
            .exit;
    }
    void Plug(int port, bool paced = false) {
        devices_[port] = std::make_unique<z31sim::Device>(dir_.path(), Fresh(port));
        devices_[port]->SetPacedReception(paced);
    }
    std::vector<std::string> Args(const std::string& station, std::vector<std::string> args) {
        std::vector<std::string> all = {"--port-dir", dir_.path(), "--model",   "Z40PRO",
                                        "--records",  url_,        "--station", station};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    std::unique_ptr<records::Store> OpenStore() {
        auto opened = records::Open(url_);
        EXPECT_TRUE(opened.ok()) << opened.status().message;
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }
    std::string Image(size_t size) {
        const std::string path = dir_.path() + "/db.img";
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    z31sim::PortDir dir_;
    std::map<int, std::unique_ptr<z31sim::Device>> devices_;
    records::testing::PgServer* server_ = nullptr;
    std::string url_;
};

TEST_F(LineFaultTest, NemesisNoNumberTwiceNoRecordLostNoWaitWithoutEnd) {
    qvctl_test::NemesisConfig config = qvctl_test::NemesisConfig::FromEnvironment();
    config.port_dir = dir_.path();
    config.url = url_;
    const qvctl_test::NemesisResult result = qvctl_test::RunNemesis(config, *server_);
    for (const std::string& v : result.violations) ADD_FAILURE() << v;
    EXPECT_GT(result.numbered, 0) << "no device was numbered: " << result.trouble;
    EXPECT_EQ(result.violations.size(), 0u) << "QV_NEMESIS_SEED=" << result.seed;
}

// The server hung (SIGSTOP) or stopped while a batch runs: every call past its bound drops its
// connection, the jobs go on from the station's block, and the batch ends with every device
// numbered once.
TEST_F(LineFaultTest, AServerThatHangsOrStopsMidRunDoesNotHoldTheJobs) {
    for (const bool hang : {true, false}) {
        SCOPED_TRACE(hang ? "hung" : "stopped");
        devices_.clear();
        for (int port = 1; port <= 2; ++port) Plug(port);
        for (int port = 3; port <= 4; ++port) Plug(port, /*paced=*/true);
        const std::string image = Image(30000);
        const std::string station = hang ? "st-hang" : "st-stop";
        Child batch(Args(station, {"batch", "--ports", "1-4", "--write", "db", image,
                                   "--serial-from", "P", "--serial-reserve", "4"}));
        const auto numbered = [&](int port) {
            return !devices_[port]->StoredSerialNumber().empty();
        };
        const auto deadline = Clock::now() + 60s;
        while (!(numbered(1) && numbered(2)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(numbered(1) && numbered(2));
        hang ? server_->Freeze() : server_->Stop();
        const auto began = Clock::now();
        const Result r = batch.Wait(60s);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        hang ? server_->Thaw() : server_->Resume();
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_LT(seconds, 30) << "the batch waited on the server";
        std::set<std::string> serials;
        for (int port = 1; port <= 4; ++port) serials.insert(devices_[port]->StoredSerialNumber());
        EXPECT_EQ(serials.size(), 4u);
        EXPECT_EQ(serials.count(""), 0u);
    }
}

// A stage that holds a block of another server (the store made again under the same address)
// is never numbered from, and the station says so.
TEST_F(LineFaultTest, ABlockFromAnotherServerIsNeverNumberedFrom) {
    Plug(1);
    Plug(2);
    Plug(3);
    Result first = RunQvctl(
        Args("st1", {"batch", "--ports", "1", "--serial-from", "P", "--serial-reserve", "5"}), 60s);
    ASSERT_EQ(first.exit, 0) << first.err;
    const std::string dbname =
        url_.substr(url_.find(":///") + 4, url_.find('?') - url_.find(":///") - 4);
    ASSERT_TRUE(server_->Recreate(dbname));
    ASSERT_EQ(CreatePool(), 0);
    // The server up: numbers from it, and a word on the old block.
    Result second = RunQvctl(Args("st1", {"batch", "--ports", "2", "--serial-from", "P"}), 60s);
    ASSERT_EQ(second.exit, 0) << second.err;
    EXPECT_NE(second.err.find("reserved on another server"), std::string::npos) << second.err;
    EXPECT_EQ(devices_[2]->StoredSerialNumber(), "Z31A0000001");
    // The server away: the old block is not used, the device not touched.
    ASSERT_TRUE(server_->Stop());
    Result third = RunQvctl(Args("st1", {"batch", "--ports", "3", "--serial-from", "P"}), 60s);
    ASSERT_TRUE(server_->Resume());
    EXPECT_EQ(third.exit, 2) << third.err;
    EXPECT_NE(third.err.find("another server"), std::string::npos) << third.err;
    EXPECT_TRUE(devices_[3]->ReceivedCommands().empty());
}

// A record the server refuses goes to the stage (the command still exits 0: it is kept); a sync
// forwards the others, names it, and exits non-zero.
TEST_F(LineFaultTest, ARefusedRecordIsStagedAndASyncGoesOnPastIt) {
    ASSERT_TRUE(RefuseRecordsOf(url_, "COM2"));
    Plug(1);
    Plug(2);
    Plug(3);
    Result r = RunQvctl(Args("st1", {"--json", "batch", "--ports", "1-2"}), 60s);
    EXPECT_EQ(r.exit, 0) << r.err;
    // A record made while the server is away waits behind the refused one.
    ASSERT_TRUE(server_->Stop());
    Result away = RunQvctl(Args("st1", {"batch", "--ports", "3"}), 60s);
    ASSERT_TRUE(server_->Resume());
    EXPECT_EQ(away.exit, 0) << away.err;
    Result sync = RunQvctl(Args("st1", {"--json", "records", "sync"}), 60s);
    EXPECT_NE(sync.exit, 0);
    EXPECT_NE(sync.err.find("refused"), std::string::npos) << sync.err;
    auto store = OpenStore();
    ASSERT_TRUE(store);
    std::set<std::string> ports;
    auto found = store->Find({});
    ASSERT_TRUE(found.ok());
    for (const auto& rec : found.value()) ports.insert(rec.port);
    EXPECT_EQ(ports, (std::set<std::string>{"COM1", "COM3"}));
    // The refused record is named, and still in the stage.
    auto stage = records::Open("sqlite:" + dir_.path() + "/data/qvctl/stage-st1.db");
    ASSERT_TRUE(stage.ok());
    auto staged = stage.value()->Find({});
    ASSERT_TRUE(staged.ok());
    ASSERT_EQ(staged->size(), 1u);
    EXPECT_EQ(staged->at(0).port, "COM2");
    EXPECT_NE(sync.err.find(staged->at(0).id), std::string::npos) << sync.err;
}

// A station killed in the middle of a job leaves a record that says "interrupted", naming its
// port and the number reserved for it; the next run closes it and forwards it.
TEST_F(LineFaultTest, AKilledJobLeavesAnInterruptedRecordNamingItsNumber) {
    Plug(1, /*paced=*/true);
    const std::string image = Image(60000);
    // The number first, then a slow write: killed while writing, the number is on the device.
    Child batch(
        Args("st1", {"batch", "--ports", "1", "--serial-from", "P", "--write", "db", image}));
    const auto deadline = Clock::now() + 60s;
    while (devices_[1]->StoredSerialNumber().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string serial = devices_[1]->StoredSerialNumber();
    ASSERT_FALSE(serial.empty());
    batch.Signal(SIGKILL);
    batch.Wait(10s);
    Result sync = RunQvctl(Args("st1", {"records", "sync"}), 60s);
    EXPECT_EQ(sync.exit, 0) << sync.err;
    auto store = OpenStore();
    ASSERT_TRUE(store);
    auto found = store->Find({});
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    const records::Record& rec = found->at(0);
    EXPECT_EQ(rec.outcome, "interrupted");
    EXPECT_EQ(rec.port, "COM1");
    EXPECT_EQ(rec.serial, serial);
    EXPECT_NE(rec.ended_ms, 0);
    EXPECT_NE(rec.reason.find(serial), std::string::npos) << rec.reason;
}

}  // namespace
