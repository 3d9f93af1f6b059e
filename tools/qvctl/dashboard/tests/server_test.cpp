// The dashboard's JSON endpoints on both back ends, against a store the test fills; the listen
// address; `qvctl serve` refusing what it cannot serve and stopping on a signal.
#include "tools/qvctl/dashboard/server.h"

#include <httplib.h>

#include <future>

#include "common/records/tests/store_fixture.h"
#include "tools/qvctl/dashboard/listen_address.h"
#include "tools/qvctl/dashboard/views.h"
#include "tools/qvctl/tests/child.h"

namespace dashboard {
namespace {

using records::testing::SampleRecord;
using namespace std::chrono_literals;

// Truncating to the hour and adding 1800000 ms (30 minutes) puts now in the middle of an hour, so
// every hour bucket below lies at a fixed offset from it.
constexpr int64_t kNow = 1700000000000 / kHourMs * kHourMs + 1800000;  // half past an hour

TEST(ListenAddressTest, AddressesAreReadOrRefusedWithAReason) {
    // Bare IPv6 hosts must be bracketed, so ::1:80 is refused while [::1]:80 is read; a missing
    // host or port, a port past 65535, trailing junk, a sign, a space in the host and a number too
    // large for an integer are all refused.
    const struct {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::1]:80", "::1", 80},
        {"localhost:65535", "localhost", 65535},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":8080", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"[::1:80", nullptr, 0},
        {"bad host:80", nullptr, 0},
        {"127.0.0.1:99999999999", nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto got = ParseListenAddress(c.text, &error);
        if (c.host == nullptr) {
            EXPECT_FALSE(got) << c.text;
            // A refusal's error must quote the text it refused.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        } else {
            ASSERT_TRUE(got) << c.text << ": " << error;
            EXPECT_EQ(got->host, c.host);
            EXPECT_EQ(got->port, c.port);
        }
    }
}

class ServerTest : public records::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // When the store fixture skipped or failed, no server is started and the test ends on that
        // skip or failure.
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        // Port 0 lets the system choose the port, read back by port(); the clock is pinned to kNow
        // so now_ms and the yield windows in replies are fixed.
        dash_ = Server::Start({{"127.0.0.1", 0}, url_, [] { return kNow; }, {}}, &error);
        ASSERT_TRUE(dash_) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", dash_->port());
        client_->set_read_timeout(10, 0);
    }

    // Every call checks the status and the JSON content type. A body that is not JSON comes back
    // as a discarded value, so the field checks that follow fail instead of throwing.
    json Get(const std::string& path, int expected_status = 200) {
        auto res = client_->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, expected_status) << path << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        return json::parse(res->body, nullptr, false);
    }

    std::unique_ptr<Server> dash_;
    std::unique_ptr<httplib::Client> client_;
};
// Runs each TEST_P below once per back end; GetParam names the back end in use.
RECORDS_ON_BOTH_BACKENDS(ServerTest);

TEST_P(ServerTest, TheEndpointsShowWhatTheStoreHolds) {
    ASSERT_TRUE(store_->UpsertLive({"b1", "COM3", "d1", "flash", 40, "", kNow - 500}).ok());
    ASSERT_TRUE(store_->UpsertLive({"b2", "COM1", "d2", "qc", 100, "failed", kNow - 900}).ok());
    // hour is the start of the hour holding kNow: a and b fall inside it, c in the hour before,
    // and old 30 hours back.
    const int64_t hour = kNow / kHourMs * kHourMs;
    auto a = SampleRecord("b1", "S1", hour + 10, "passed");
    auto b = SampleRecord("b1", "S2", hour + 20, "failed");
    b.steps[0].outcome = "failed";
    b.reason = "flash: no answer";
    auto c = SampleRecord("b2", "S3", hour - kHourMs + 5, "passed");
    auto old = SampleRecord("b2", "S4", hour - 30 * kHourMs, "failed");  // outside 24 hours
    for (const auto& r : {a, b, c, old}) ASSERT_TRUE(store_->Add(r).ok());

    const json state = Get("/api/state");
    EXPECT_EQ(state["now_ms"], kNow);
    ASSERT_EQ(state["ports"].size(), 2u);
    EXPECT_EQ(state["ports"][0]["station"], "b1");
    EXPECT_EQ(state["ports"][0]["step"], "flash");
    EXPECT_EQ(state["ports"][0]["progress"], 40);
    EXPECT_EQ(state["ports"][1]["outcome"], "failed");

    const json yield = Get("/api/yield");
    // The default window is 24 hour buckets: WindowStart(kNow, 24) is hour minus 23 hours, and the
    // window ends where the current hour does.
    EXPECT_EQ(yield["from_ms"], hour - 23 * kHourMs);
    EXPECT_EQ(yield["to_ms"], hour + kHourMs);
    ASSERT_EQ(yield["hours"].size(), 2u);
    EXPECT_EQ(yield["hours"][0]["station"], "b1");
    EXPECT_EQ(yield["hours"][0]["hour_ms"], hour);
    // b1 has S1 passed and S2 failed in the current hour, 1 of 2 devices, so its yield is 0.5.
    EXPECT_EQ(yield["hours"][0]["devices"], 2);
    EXPECT_DOUBLE_EQ(yield["hours"][0]["yield"].get<double>(), 0.5);
    // Station totals come in name order, so b2 is second; within 24 hours it has only c, 1 of 1.
    EXPECT_EQ(yield["stations"][1], json({{"station", "b2"},
                                          {"devices", 1},
                                          {"first_passed", 1},
                                          {"yield", 1.0},
                                          {"unnumbered", 0}}));
    // A 48-hour window reaches old, 30 hours back, so b2 counts 2 devices.
    EXPECT_EQ(Get("/api/yield?hours=48&station=b2")["stations"][0]["devices"], 2);
    // Ending the window at the current hour's start drops a and b, leaving the hours of c and old.
    EXPECT_EQ(Get("/api/yield?from=0&to=" + std::to_string(hour))["hours"].size(), 2u);

    const json failures = Get("/api/failures");
    // Only b and old failed; b, the newer, comes first.
    ASSERT_EQ(failures["failures"].size(), 2u);
    const json& f = failures["failures"][0];
    EXPECT_EQ(f["id"], b.id);
    // The step comes from b's first step, set to failed above.
    EXPECT_EQ(f["step"], "flash");
    EXPECT_EQ(f["reason"], "flash: no answer");
    EXPECT_EQ(f["serial"], "S2");
    // Failures are not bound to the yield window: limit=1 on b2 returns old.
    EXPECT_EQ(Get("/api/failures?limit=1&station=b2")["failures"][0]["id"], old.id);
}

TEST_P(ServerTest, BadParametersGetAClearErrorAndThePageIsServed) {
    // Zero or non-numeric hours, a negative from, a limit of 0 or 501 and a limit too large for an
    // integer must each get a 400 with an error field.
    for (const char* path :
         {"/api/yield?hours=0", "/api/yield?hours=x", "/api/yield?from=-5", "/api/failures?limit=0",
          "/api/failures?limit=501", "/api/failures?limit=9999999999999999999999"}) {
        const json body = Get(path, 400);
        EXPECT_TRUE(body.contains("error")) << path;
    }
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/api/state"), std::string::npos);
    // Everything the page needs is in it: it loads nothing from elsewhere.
    EXPECT_EQ(page->body.find("http"), std::string::npos);
    EXPECT_EQ(client_->Get("/api/nothing")->status, 404);
}

// A station's server restarted under the dashboard: requests fail while it is away and succeed
// again once it is back, on a new connection.
TEST_P(ServerTest, TheDashboardReconnectsWhenTheServerComesBack) {
    if (GetParam() != "postgresql") GTEST_SKIP() << "a file store is never away";
    ASSERT_TRUE(store_->UpsertLive({"b1", "COM3", "d1", "flash", 40, "", kNow}).ok());
    EXPECT_EQ(Get("/api/state")["ports"].size(), 1u);
    // The test's store connection is released before the database server stops; while the server
    // is stopped the dashboard answers 503 with a non-empty error.
    store_.reset();
    ASSERT_TRUE(server_->Stop());
    const json away = Get("/api/state", 503);
    EXPECT_FALSE(away.value("error", "").empty());
    // After Resume the same dashboard, without restarting, must serve the row again.
    ASSERT_TRUE(server_->Resume());
    EXPECT_EQ(Get("/api/state")["ports"].size(), 1u);
}

// qvctl serve as people run it.
class ServeCommandTest : public ::testing::Test {
protected:
    records::testing::TempDir dir_;
    std::string records_ = "sqlite:" + dir_.path() + "/line.db";
};

TEST_F(ServeCommandTest, WhatCannotBeServedIsRefusedWithAClearError) {
    // A port taken by another listener.
    httplib::Server other;
    // other keeps this port bound while every case below runs.
    const int taken = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(taken, 0);
    // Exit 2 is for an address that cannot be read and 3 for one that is read but cannot be
    // listened on or for a records store that cannot be opened; says is text the error must
    // contain.
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } cases[] = {
        {{"serve", "--listen", "127.0.0.1", "--records", records_}, 2, "HOST:PORT"},
        {{"serve", "--listen", "127.0.0.1:70000", "--records", records_}, 2, "0 to 65535"},
        {{"serve", "--listen", "127.0.0.1:" + std::to_string(taken), "--records", records_},
         3,
         "cannot listen on 127.0.0.1:"},
        {{"serve", "--listen", "192.0.2.1:8080", "--records", records_}, 3, "cannot listen"},
        {{"serve", "--listen", "127.0.0.1:0", "--records", "mysql://db"}, 3, "records store"},
    };
    for (const auto& c : cases) {
        const auto r = qvctl_test::RunQvctl(c.args, 20s);
        // c.args[2] is the --listen value, which names the case in a failure message.
        EXPECT_EQ(r.exit, c.exit) << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A stop that comes before the server's accept loop has begun must still end it.
TEST_F(ServeCommandTest, StoppingRightAfterStartingEnds) {
    // Fifty rounds make a stop that lands before the accept loop begins likely at least once; Stop
    // runs on another thread so a hang shows as a 5-second timeout naming the round.
    for (int i = 0; i < 50; ++i) {
        std::string error;
        auto server = Server::Start({{"127.0.0.1", 0}, records_, {}, {}}, &error);
        ASSERT_TRUE(server) << error;
        auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "round " << i;
    }
}

TEST_F(ServeCommandTest, ServesUntilASignalAndThenEndsCleanly) {
    // Both SIGINT and SIGTERM must end serve with status 0.
    for (int sig : {SIGINT, SIGTERM}) {
        qvctl_test::Child serve(
            {"--json", "serve", "--listen", "127.0.0.1:0", "--records", records_});
        std::string url;
        for (int i = 0; i < 400 && url.empty(); ++i) {
            std::this_thread::sleep_for(25ms);
            const std::string out = serve.OutSoFar();
            if (out.find('\n') != std::string::npos) {
                url = qvctl_test::JsonLines(out).at(0).value("url", "");
            }
        }
        // The printed url must be on loopback; its last character is cut before it becomes the
        // client's base.
        ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
        httplib::Client client(url.substr(0, url.size() - 1));
        auto res = client.Get("/api/state");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        serve.Signal(sig);
        const auto r = serve.Wait(5s);
        EXPECT_EQ(r.exit, 0) << sig << ": " << r.err;
        // The last JSON line serve prints on its way out repeats the same url.
        EXPECT_EQ(qvctl_test::JsonLines(r.out).back().value("url", ""), url);
    }
}

}  // namespace
}  // namespace dashboard
