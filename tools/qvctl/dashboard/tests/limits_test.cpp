// The dashboard left running on a line's network: what one client may hold (a body, a slow
// request, connections), which hosts it answers for, what its errors tell, and `qvctl serve`
// ending on SIGTERM with its store hung; qvctl on a damaged or read-only store.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "common/records/connection.h"
#include "common/records/tests/store_fixture.h"
#include "tools/qvctl/dashboard/server.h"
#include "tools/qvctl/tests/child.h"

namespace dashboard {
namespace {

using json = nlohmann::json;
using records::testing::SampleRecord;
using records::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a blocking TCP socket connected to the loopback address on `port`, or -1 after closing
// the socket when connect fails, so callers test for a negative value.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the server answers `request` on a connection of its own, until it closes it or `limit`.
std::string Exchange(int port, const std::string& request, std::chrono::milliseconds limit = 5s) {
    // Each call uses a connection of its own because the server serves one request a connection.
    // Reading ends when the server closes (recv gives 0), on an error, or at `limit`, recomputed
    // each pass so a trickling answer cannot outlast it; whatever arrived by then is returned.
    const int fd = Connect(port);
    if (fd < 0) return "<no connection>";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto until = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// The three digits after "HTTP/1.1 " when the answer starts with them (rfind at 0 is a starts-with
// test), else "none", as for an empty answer or "<no connection>".
std::string StatusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? answer.substr(9, 3) : "none";
}

// The file's bytes read in binary, for comparing a store file before and after a command; a
// missing file gives an empty string.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Changes the SQLite file directly, beneath the records layer, to plant rows the store would not
// write itself. ASSERT_EQ in a void helper returns only from this helper, not from the test.
void Sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

// Each test gets its own temporary folder and SQLite file, so stores and servers do not share
// state.
class LimitsTest : public ::testing::Test {
protected:
    // One failed record is added first so /api/failures has a row; port 0 lets the system choose
    // and port() reads it back; the options' last field allows the host line-pc.example.
    void Start(const ServerLimits& limits) {
        auto store = records::Open(url_);
        ASSERT_TRUE(store.ok());
        auto failed = SampleRecord("b1", "S1", 1000, "failed");
        ASSERT_TRUE(store.value()->Add(failed).ok());
        std::string error;
        dash_ = Server::Start({{"127.0.0.1", 0}, url_, {}, {"line-pc.example"}}, &error, limits);
        ASSERT_TRUE(dash_) << error;
        port_ = dash_->port();
    }
    std::string Get(const std::string& path, const std::string& headers = "") {
        return Exchange(port_,
                        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }

    TempDir dir_;
    std::string path_ = dir_.path() + "/line.db";
    std::string url_ = "sqlite:" + path_;
    std::unique_ptr<Server> dash_;
    int port_ = 0;
};

// Covers the pre-routing checks: host names compared in lower case, names outside the allowed set
// or a missing Host refused 403, any Range header refused 416, and a Content-Length above the
// default 16 KiB body cap refused 413 from the header alone although only two body bytes follow.
TEST_F(LimitsTest, RequestsBeyondWhatTheDashboardServesAreRefused) {
    Start({});
    // A Range header of 1000 one-byte ranges (0-0, 1-1, up to 999-999), refused as a whole like a
    // single range.
    std::string ranges = "Range: bytes=0-0";
    for (int i = 1; i < 1000; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
    const std::string p = std::to_string(port_);
    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", "200"},
        {"GET /api/state HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", "200"},
        {"GET /api/state HTTP/1.1\r\nHost: LINE-PC.example\r\n\r\n", "200"},  // --allow-host
        {"GET /api/state HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", "200"},
        {"GET /api/state HTTP/1.1\r\nHost: rebind.attacker.example:" + p + "\r\n\r\n", "403"},
        {"GET / HTTP/1.1\r\nHost: localhost.attacker.example\r\n\r\n", "403"},
        {"GET /api/state HTTP/1.1\r\n\r\n", "403"},  // no Host at all
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-10\r\n\r\n", "416"},
        {"GET /api/failures HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ranges + "\r\n\r\n", "416"},
        {"POST /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000000\r\n\r\nxx",
         "413"},
    };
    for (const auto& c : cases) {
        const std::string answer = Exchange(port_, c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << c.request.substr(0, 80) << "\n" << answer;
        // A 416 must carry nothing of the route's answer, so the failures list must not appear in
        // it.
        if (std::string(c.status) == "416") {
            EXPECT_EQ(answer.find("\"failures\""), std::string::npos);
        }
    }
}

// A client that sends its request a byte at a time is cut off at the request's deadline, and does
// not keep the workers from others.
TEST_F(LimitsTest, ASlowClientIsCutOffAtTheDeadlineAndOthersAreServed) {
    // Two workers and a 400 ms deadline: the two slow clients below take both workers.
    ServerLimits limits;
    limits.workers = 2;
    limits.request_deadline = 400ms;
    Start(limits);
    const std::string request =
        "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(40, 'a') + "\r\n\r\n";
    // Sends one byte every 50 ms and stops once the socket turns readable (the server answered or
    // closed) or a send fails; returns how long the connection lasted.
    auto slow = [&] {
        const int fd = Connect(port_);
        const auto began = Clock::now();
        for (char c : request) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 || send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;  // cut off
            std::this_thread::sleep_for(50ms);
        }
        close(fd);
        return Clock::now() - began;
    };
    auto a = std::async(std::launch::async, slow);
    auto b = std::async(std::launch::async, slow);
    // This request waits in the queue while both workers hold slow clients, and is served once the
    // deadline frees one, well inside Exchange's 5 s.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(StatusOf(Get("/api/state")), "200");
    // The whole request takes 4 s at this pace; the server ends it after 0.4 s.
    EXPECT_LT(a.get(), 2s);
    EXPECT_LT(b.get(), 2s);
}

// One worker and a cap of three: of three idle connections one is being served and two wait, so 3
// reaches max_connections and a fourth is answered 503 from the accept loop without waiting.
TEST_F(LimitsTest, ConnectionsBeyondTheCapAreAnsweredBusyAtOnce) {
    ServerLimits limits;
    limits.workers = 1;
    limits.max_connections = 3;
    limits.max_per_client = 3;
    limits.request_deadline = 3s;
    Start(limits);
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(Connect(port_));
    // Gives the accept loop time to admit all three idle connections before the fourth arrives.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(StatusOf(Get("/api/state")), "503");
    // Closing the idle sockets gives their reads end of file, which ends their requests; retrying
    // for about 2.5 s, less than the 3 s deadline, shows the slots were freed by the close.
    for (int fd : idle) close(fd);
    std::string status;
    for (int i = 0; i < 50 && status != "200"; ++i) {
        std::this_thread::sleep_for(50ms);
        status = StatusOf(Get("/api/state"));
    }
    EXPECT_EQ(status, "200");
}

// A byte that is not UTF-8 in a stored record (a store written before text was checked) is shown
// as U+FFFD; the answer does not fail.
TEST_F(LimitsTest, AStoredByteThatIsNotUtf8IsShownNotFailedOn) {
    // The update goes through a second SQLite connection while the server keeps its own open. The
    // station is rewritten with non-UTF-8 bytes as well, so /api/yield is checked against them
    // too.
    Start({});
    Sql(path_,
        "UPDATE records SET reason = CAST(X'6e6fff41' AS TEXT), station = "
        "CAST(X'6231c3' AS TEXT)");
    const std::string answer = Get("/api/failures");
    ASSERT_EQ(StatusOf(answer), "200") << answer;
    // The body begins after the blank line that ends the headers; parsing with exceptions off
    // marks a bad body as discarded instead of throwing.
    const json body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    // The expected text is U+FFFD's UTF-8 bytes in place of the bad byte; the literal is split
    // because a hex escape takes every hex digit after it, so "\xbdA" would be read as one escape.
    EXPECT_EQ(body["failures"][0]["reason"],
              "no\xef\xbf\xbd"
              "A");
    EXPECT_EQ(StatusOf(Get("/api/yield")), "200");
}

// The postmaster and every server process of a test server, stopped (SIGSTOP) as long as the
// object lives: a server that hangs, neither answering nor closing its connections.
class Hang {
public:
    // The url's host= value, up to the next '&' or its end, names the test server's folder, whose
    // data/postmaster.pid begins with the postmaster's pid.
    explicit Hang(const std::string& url) {
        const size_t at = url.find("host=") + 5;
        std::ifstream pidfile(url.substr(at, url.find('&', at) - at) + "/data/postmaster.pid");
        pid_t postmaster = 0;
        pidfile >> postmaster;
        pids_.push_back(postmaster);
        // Children of the postmaster are found by the PPid line of each /proc entry's status;
        // entries without one yield no lines and are passed over.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream status(entry.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("PPid:", 0) == 0 && std::stoi(line.substr(5)) == postmaster) {
                    pids_.push_back(std::stoi(entry.path().filename().string()));
                }
            }
        }
        for (pid_t p : pids_) kill(p, SIGSTOP);
    }
    // SIGCONT lets the server run again, so later tests find it working.
    ~Hang() {
        for (pid_t p : pids_) kill(p, SIGCONT);
    }

private:
    std::vector<pid_t> pids_;
};

// Polls the child's standard output every 25 ms, for up to 10 s, for its first full line, a JSON
// object with a "url" field, and returns that field without its last character; "" when no line
// came.
std::string ServeUrl(qvctl_test::Child& serve) {
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(25ms);
        const std::string out = serve.OutSoFar();
        if (out.find('\n') != std::string::npos) {
            const std::string url = qvctl_test::JsonLines(out).at(0).value("url", "");
            return url.substr(0, url.size() - 1);
        }
    }
    return "";
}

class ServePostgresTest : public ::testing::Test {
protected:
    // Skips when no shared PostgreSQL server can be had; each test gets a new database, and
    // TearDown restores XDG_DATA_HOME or unsets it when it was not set.
    void SetUp() override {
        std::string why;
        server_ = records::testing::SharedServer(&why);
        if (!server_) GTEST_SKIP() << why;
        url_ = server_->NewDatabase();
        ASSERT_FALSE(url_.empty());
        // The stage of `qvctl records` goes there, not to the home folder.
        if (const char* old = getenv("XDG_DATA_HOME")) saved_ = old;
        setenv("XDG_DATA_HOME", (home_.path() + "/data").c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
    }
    std::optional<std::string> saved_;
    TempDir home_;
    records::testing::PgServer* server_ = nullptr;
    std::string url_;
};

TEST_F(ServePostgresTest, AStoreErrorTellsNeitherUserHostDatabaseNorPassword) {
    // A password is added to the url so the test can check it never appears in an answer.
    const std::string url = url_ + "&password=S3CRET";
    const std::string database = url_.substr(12, url_.find('?') - 12);
    std::string error;
    auto dash = Server::Start({{"127.0.0.1", 0}, url, {}, {}}, &error);
    ASSERT_TRUE(dash) << error;
    {
        // Stopping the database leaves the first request holding the StoreGate lock inside the
        // store; sleeping 200 ms lets it take the lock first, so the second waits store_wait (1 s
        // by default) and is answered busy.
        Hang hang(url_);
        // The first request waits in the store; the next is told the store is busy.
        auto stuck = std::async(std::launch::async, [&] {
            return Exchange(dash->port(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
        });
        std::this_thread::sleep_for(200ms);
        const std::string busy =
            Exchange(dash->port(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s);
        EXPECT_EQ(StatusOf(busy), "503") << busy;
        for (const std::string& secret : {std::string("S3CRET"), std::string("qvpg"), database}) {
            EXPECT_EQ(busy.find(secret), std::string::npos) << busy;
        }
        // The stuck exchange ends at its own 2 s limit; the database resumes only when `hang`
        // leaves scope.
        stuck.wait();
    }
    // With the database stopped, the read fails as unreachable: the answer is a 503 in general
    // words and the gate drops its connection; Resume brings the server back for other tests.
    ASSERT_TRUE(server_->Stop());
    httplib::Client client("127.0.0.1", dash->port());
    auto away = client.Get("/api/failures");
    ASSERT_TRUE(away);
    EXPECT_EQ(away->status, 503);
    for (const std::string& secret :
         {std::string("S3CRET"), std::string("qvpg"), std::string("user"), database}) {
        EXPECT_EQ(away->body.find(secret), std::string::npos) << away->body;
    }
    ASSERT_TRUE(server_->Resume());
}

TEST_F(ServePostgresTest, SigtermEndsServeWithin2sWhileTheStoreHangs) {
    // `qvctl serve` runs as a child process; the first 200 shows the store works before it hangs.
    qvctl_test::Child serve({"--json", "--records", url_, "serve", "--listen", "127.0.0.1:0"});
    const std::string url = ServeUrl(serve);
    ASSERT_FALSE(url.empty());
    httplib::Client client(url);
    client.set_read_timeout(10, 0);
    ASSERT_EQ(client.Get("/api/state")->status, 200);
    // `hang` lives to the end of the test, so the database resumes only after the child has
    // exited.
    Hang hang(url_);
    // A request now waits in the store (or is cut off); then the signal.
    auto stuck = std::async(std::launch::async, [&] { return client.Get("/api/failures"); });
    std::this_thread::sleep_for(300ms);
    // The test requires exit 0 within 2 s even though a request is stuck in the store.
    serve.Signal(SIGTERM);
    const auto began = Clock::now();
    const auto r = serve.Wait(5s);
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_EQ(r.exit, 0) << r.err;
    stuck.wait();
}

// qvctl on a damaged store: a clear message, exit 2, the file as it was.
TEST(QvctlStoreTest, ADamagedStoreEndsTheCommandWithTwoAndIsLeftAsItWas) {
    // A case with sql nullptr cuts the file to two 4096-byte pages, or with garbage set replaces
    // it with 5000 'x' bytes.
    const struct {
        const char* what;
        const char* sql;  // nullptr: the file is cut short, or (garbage) replaced
        bool garbage;
    } cases[] = {
        {"version -1", "UPDATE schema_version SET version = -1", false},
        {"version 999", "UPDATE schema_version SET version = 999", false},
        {"version x", "UPDATE schema_version SET version = 'x'", false},
        {"a number cell", "UPDATE records SET ended_ms = 'x'", false},
        {"a truncated file", nullptr, false},
        {"not a store", nullptr, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "/r.db";
        {
            auto store = records::Open("sqlite:" + path);
            ASSERT_TRUE(store.ok());
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(
                    store.value()->Add(SampleRecord("b1", "S" + std::to_string(i), i)).ok());
            }
        }
        if (c.sql) {
            Sql(path, c.sql);
        } else if (c.garbage) {
            std::ofstream(path, std::ios::trunc) << std::string(5000, 'x');
        } else {
            std::filesystem::resize_file(path, 2 * 4096);
        }
        // Taken after the damage, so the final comparison shows the command wrote nothing to the
        // file.
        const std::string before = Bytes(path);
        const auto r = qvctl_test::RunQvctl({"--records", "sqlite:" + path, "records"}, 20s);
        EXPECT_EQ(r.exit, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("qvctl: "), std::string::npos) << c.what;
        // In builds with AddressSanitizer, its report in standard error would mean a memory error
        // while reading the damaged file.
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(Bytes(path), before) << c.what;
    }
}

// A stored byte that is not UTF-8 (a store written before text was checked) does not end
// `qvctl --json records`.
TEST(QvctlStoreTest, JsonRecordsShowsAByteThatIsNotUtf8) {
    TempDir dir;
    const std::string path = dir.path() + "/r.db";
    {
        auto store = records::Open("sqlite:" + path);
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(store.value()->Add(SampleRecord("b1", "S1", 1, "failed")).ok());
    }
    Sql(path, "UPDATE records SET reason = CAST(X'6e6fff' AS TEXT)");
    const auto r = qvctl_test::RunQvctl({"--json", "--records", "sqlite:" + path, "records"}, 20s);
    EXPECT_EQ(r.exit, 0) << r.err;
    const auto lines = qvctl_test::JsonLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.back()["records"][0]["reason"], "no\xef\xbf\xbd");
}

// `records` and `serve` on a file no one may write and on a role that may only read.
TEST_F(ServePostgresTest, ReadOnlyStoresServeRecordsAndTheDashboard) {
    // Read-only in two ways: the SQLite file is made readable by its owner only, and a PostgreSQL
    // role is granted SELECT only.
    TempDir dir;
    const std::string file = dir.path() + "/line.db";
    {
        auto store = records::Open("sqlite:" + file);
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(store.value()->Add(SampleRecord("b1", "S1", 1, "failed")).ok());
        auto pg = records::Open(url_);
        ASSERT_TRUE(pg.ok());
        ASSERT_TRUE(pg.value()->Add(SampleRecord("b1", "S1", 1, "failed")).ok());
    }
    ASSERT_EQ(chmod(file.c_str(), 0400), 0);
    {
        // The DO block ignores duplicate_object, so a reader role left by an earlier test or run
        // is reused.
        auto admin = records::internal::OpenPostgres(url_, url_);
        ASSERT_TRUE(admin.ok());
        ASSERT_TRUE(admin.value()
                        ->ExecScript("DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN "
                                     "duplicate_object THEN NULL; END $$; GRANT SELECT ON ALL "
                                     "TABLES IN SCHEMA public TO reader")
                        .ok());
    }
    const std::string before = Bytes(file);
    // The reader's url keeps url_ up to "&user=" and ends with user=reader, dropping every
    // parameter after the original user.
    for (const std::string& url :
         {"sqlite:" + file, url_.substr(0, url_.find("&user=")) + "&user=reader"}) {
        const auto r = qvctl_test::RunQvctl({"--json", "--records", url, "records"}, 20s);
        EXPECT_EQ(r.exit, 0) << url << ": " << r.err;
        EXPECT_EQ(qvctl_test::JsonLines(r.out).back()["records"].size(), 1u) << r.out;
        qvctl_test::Child serve({"--json", "--records", url, "serve", "--listen", "127.0.0.1:0"});
        const std::string at = ServeUrl(serve);
        ASSERT_FALSE(at.empty()) << serve.Wait(1s).err;
        httplib::Client client(at);
        for (const char* path : {"/api/state", "/api/yield", "/api/failures"}) {
            auto res = client.Get(path);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 200) << url << path << ": " << res->body;
        }
        serve.Signal(SIGTERM);
        EXPECT_EQ(serve.Wait(5s).exit, 0);
    }
    // The file's unchanged bytes show that neither records nor serve wrote to it.
    EXPECT_EQ(Bytes(file), before);
}

}  // namespace
}  // namespace dashboard
