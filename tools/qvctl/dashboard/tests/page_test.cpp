// The dashboard page in headless Chromium, driven by chromedriver over its HTTP interface: a page
// opened on `qvctl serve` shows the live rows, yield and failures that stations write while it is
// open.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "common/records/connection.h"
#include "common/records/tests/store_fixture.h"
#include "tools/qvctl/tests/child.h"

namespace dashboard {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each cycle of the page test polls the same way: chromedriver runs as a child on a port chosen
// here, WebDriver calls go to it over HTTP, and page text is read by a script in the page. The
// text is read until it holds the expected part or about ten seconds pass. The test writes rows to
// a SQLite file that `qvctl serve` also reads, and the page must redraw from that file without a
// reload.
constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kDriver[] = "/usr/bin/chromedriver";

// A port free now, for a program that takes its port on the command line.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    // Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads
    // back. The socket is closed before returning so chromedriver can bind the port, and 0 comes
    // back when bind or getsockname fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// chromedriver as a child process, with one browser session.
class Browser {
public:
    // Empty `why` when the browser runs; otherwise why it could not start.
    explicit Browser(const std::string& profile_dir, std::string* why) {
        // Returns before forking when either binary is missing, leaving pid_ at -1 and session_
        // empty so the destructor does nothing; the test turns the non-empty why into a skip.
        if (access(kDriver, X_OK) != 0 || access(kChromium, X_OK) != 0) {
            *why = "chromium and chromium-driver are not installed";
            return;
        }
        const int port = FreePort();
        pid_ = fork();
        if (pid_ == 0) {
            // In the child, chromedriver's standard streams go to /dev/null so its log stays out
            // of the test output; _exit ends the child without running the parent's exit handlers
            // if execl fails.
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            const std::string port_arg = "--port=" + std::to_string(port);
            execl(kDriver, kDriver, port_arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        driver_ = std::make_unique<httplib::Client>("127.0.0.1", port);
        driver_->set_read_timeout(60, 0);
        // Polls chromedriver's status endpoint up to 200 times, 50 ms apart (about 10 seconds),
        // until it answers 200; the session request below is made either way and fails if the
        // driver never came up.
        for (int i = 0; i < 200 && !Call("GET", "/status", nullptr); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        // Chromium runs headless with its profile in the test's temporary directory, so each run
        // starts without state left by an earlier one.
        const json args = {"--headless=new",          "--no-sandbox",
                           "--disable-gpu",           "--no-first-run",
                           "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir};
        const json caps = {
            {"capabilities",
             {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
        json reply;
        // A failed request still fills reply when chromedriver answered, so its dump carries the
        // driver's error text into why.
        if (!Call("POST", "/session", &reply, caps) || !reply["value"].contains("sessionId")) {
            *why = "Chromium did not start: " + reply.dump();
            return;
        }
        // Every later command is sent under this session path.
        session_ = "/session/" + reply["value"]["sessionId"].get<std::string>();
    }
    ~Browser() {
        // The WebDriver session, and with it the browser, is closed before chromedriver is
        // terminated and reaped.
        if (!session_.empty()) Call("DELETE", session_, nullptr);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool Open(const std::string& url) {
        return Call("POST", session_ + "/url", nullptr, {{"url", url}});
    }

    // The text of the element `selector` on the page; empty when it is not there.
    std::string Text(const std::string& selector) {
        json reply;
        // The selector travels as a script argument rather than being spliced into the script
        // text, so quotes in it need no escaping; innerText gives the text as the page renders it.
        const json script = {
            {"script",
             "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';"},
            {"args", {selector}}};
        if (!Call("POST", session_ + "/execute/sync", &reply, script)) return "";
        // A value that is not a string, such as a WebDriver error object, reads as empty.
        return reply["value"].is_string() ? reply["value"].get<std::string>() : "";
    }

    // Waits until the element's text holds `part`; the text last seen either way.
    std::string WaitFor(const std::string& selector, const std::string& part) {
        std::string text;
        // Up to 100 reads 100 ms apart, about 10 seconds plus the time of each call, after which
        // the last text is returned for the failure message.
        for (int i = 0; i < 100; ++i) {
            text = Text(selector);
            if (text.find(part) != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        return text;
    }

private:
    bool Call(const char* method, const std::string& path, json* reply, const json& body = {}) {
        // Any method other than GET or DELETE is sent as a POST, with body serialized as JSON.
        httplib::Result res = method == std::string("GET") ? driver_->Get(path.c_str())
                              : method == std::string("DELETE")
                                  ? driver_->Delete(path.c_str())
                                  : driver_->Post(path.c_str(), body.dump(), "application/json");
        if (!res) return false;
        // Parsing without exceptions turns a body that is not JSON into a discarded value instead
        // of throwing; reply is filled whatever the status.
        if (reply) *reply = json::parse(res->body, nullptr, false);
        return res->status == 200;
    }

    pid_t pid_ = -1;
    std::unique_ptr<httplib::Client> driver_;
    std::string session_;
};

TEST(DashboardPageTest, ThePageShowsRowsWrittenWhileItIsOpen) {
    records::testing::TempDir dir;
    // The test and qvctl serve open the same SQLite file, so rows the test writes reach the server
    // through that file.
    const std::string url = "sqlite:" + dir.path() + "/line.db";
    auto opened = records::Open(url);
    ASSERT_TRUE(opened.ok()) << opened.status().message;
    records::Store& store = *opened.value();

    qvctl_test::Child serve({"--json", "serve", "--listen", "127.0.0.1:0", "--records", url});
    std::string page;
    // With --json, serve prints a JSON line carrying its url once it listens; the first complete
    // line is parsed, polling up to 400 times 25 ms apart.
    for (int i = 0; i < 400 && page.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        const std::string out = serve.OutSoFar();
        if (out.find('\n') != std::string::npos) {
            page = qvctl_test::JsonLines(out).at(0).value("url", "");
        }
    }
    ASSERT_FALSE(page.empty()) << "qvctl serve did not start";

    std::string why;
    Browser browser(dir.path() + "/profile", &why);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(browser.Open(page));
    // Before any station writes, the live table shows its empty-state message.
    EXPECT_NE(browser.WaitFor("#live", "no station has reported yet").find("no station"),
              std::string::npos);

    // A station starts a device, moves it on, and finishes it with a failure.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A live row for COM12 on step flash at 35; the page must show the port and the progress as
    // "35 %".
    ASSERT_TRUE(store.UpsertLive({"bench-7", "COM12", "dev-a", "flash", 35, "", now}).ok());
    std::string live = browser.WaitFor("#live", "bench-7");
    EXPECT_NE(live.find("COM12"), std::string::npos) << live;
    EXPECT_NE(live.find("35 %"), std::string::npos) << live;
    // The same port moves to qc and ends failed, then two records are stored, one failed and one
    // passed a millisecond later. bench-7 then has 1 of 2 devices passing, drawn as 50.0 %.
    ASSERT_TRUE(store.UpsertLive({"bench-7", "COM12", "dev-a", "qc", 100, "failed", now}).ok());
    auto failed = records::testing::SampleRecord("bench-7", "Z31A0000042", now, "failed");
    failed.reason = "qc: no satellite fix";
    ASSERT_TRUE(store.Add(failed).ok());
    auto passed = records::testing::SampleRecord("bench-7", "Z31A0000043", now + 1, "passed");
    ASSERT_TRUE(store.Add(passed).ok());

    live = browser.WaitFor("#live", "failed");
    EXPECT_NE(live.find("qc"), std::string::npos) << live;
    const std::string failures = browser.WaitFor("#failures", "Z31A0000042");
    EXPECT_NE(failures.find("qc: no satellite fix"), std::string::npos) << failures;
    const std::string yield = browser.WaitFor("#yield", "bench-7");
    EXPECT_NE(yield.find("50.0 %"), std::string::npos) << yield;

    // A view the store cannot give (its table gone) leaves the others drawn and kept up to date.
    {
        // substr(7) drops the seven-character "sqlite:" prefix, leaving the file path; this second
        // connection drops the yield table while the server is running.
        auto raw = records::internal::OpenSqlite(url.substr(7));
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.value()->ExecScript("DROP TABLE yield_hours").ok());
    }
    // A fresh live row gives the page something new to draw after the yield view has started
    // failing.
    ASSERT_TRUE(store.UpsertLive({"bench-7", "COM13", "dev-b", "flash", 10, "", now}).ok());
    // The status area must name yield as unreadable, while the live table still updates and the
    // failures list keeps its content.
    EXPECT_NE(browser.WaitFor("#status", "yield").find("cannot read"), std::string::npos);
    EXPECT_NE(browser.WaitFor("#live", "COM13").find("COM13"), std::string::npos);
    EXPECT_NE(browser.Text("#failures").find("Z31A0000042"), std::string::npos);

    // serve must end with status 0 on SIGTERM.
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(5s).exit, 0);
}

}  // namespace
}  // namespace dashboard
