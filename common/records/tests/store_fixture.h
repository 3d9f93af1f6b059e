// What the records tests share: a fresh store on either back end (a SQLite file in a temporary
// folder, or a new database on one PostgreSQL server per test process), and children that work on
// a store at the same time.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/records/store.h"
#include "common/records/testsupport/pg_server.h"

namespace records::testing {

// The process's PostgreSQL server, started on first use; nullptr (and why) when it cannot start.
inline PgServer* SharedServer(std::string* why) {
    static std::string reason;
    static std::unique_ptr<PgServer> server = PgServer::Start(&reason);
    *why = reason;
    return server.get();
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/qvrec-XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Tests run once per back end: GetParam() is "sqlite" or "postgresql".
class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        url_ = FreshUrl("main");
        if (url_.empty()) GTEST_SKIP() << skip_;
        auto opened = Open(url_);
        ASSERT_TRUE(opened.ok()) << opened.status().message;
        store_ = std::move(opened.value());
    }

    // A new empty store on this test's back end.
    std::string FreshUrl(const std::string& name) {
        if (GetParam() == "sqlite") return "sqlite:" + dir_.path() + "/" + name + ".db";
        PgServer* server = SharedServer(&skip_);
        if (!server) return "";
        server_ = server;
        return server->NewDatabase();
    }

    std::unique_ptr<Store> OpenOrDie(const std::string& url) {
        auto opened = Open(url);
        EXPECT_TRUE(opened.ok()) << opened.status().message;
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    TempDir dir_;
    std::string url_, skip_;
    PgServer* server_ = nullptr;
    std::unique_ptr<Store> store_;
};

inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

#define RECORDS_ON_BOTH_BACKENDS(Suite)                                                  \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("sqlite", "postgresql"), \
                             ::records::testing::BackendName)

// Runs `work(i)` in `n` child processes at once; each child's result text (what `work` returns)
// comes back in order. A child that crashes or fails to finish in time yields "<died>".
inline std::vector<std::string> InChildren(int n, const std::function<std::string(int)>& work) {
    std::vector<pid_t> pids;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int p[2];
        if (pipe(p) != 0) return {};
        const pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            const std::string out = work(i);
            size_t done = 0;
            while (done < out.size()) {
                const ssize_t w = write(p[1], out.data() + done, out.size() - done);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
            _exit(0);  // no destructors: the parent owns the server and the files
        }
        close(p[1]);
        pids.push_back(pid);
        fds.push_back(p[0]);
    }
    std::vector<std::string> results;
    for (int i = 0; i < n; ++i) {
        std::string out;
        char buf[4096];
        ssize_t r;
        while ((r = read(fds[i], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
        close(fds[i]);
        int status = 0;
        waitpid(pids[i], &status, 0);
        results.push_back(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<died>");
    }
    return results;
}

// A complete record with a new id.
inline Record SampleRecord(const std::string& station, const std::string& serial,
                           int64_t started_ms, const std::string& outcome = "passed") {
    Record r;
    r.id = NewRecordId();
    r.station = station;
    r.operator_name = "ana";
    r.port = "/dev/ttyUSB0";
    r.device_id = "dev-" + serial;
    r.serial = serial;
    r.version_before = "1.0";
    r.version_after = "1.2";
    r.images = {{"app.bin", 4096, std::string(64, 'a')}, {"db.bin", 1 << 20, std::string(64, 'b')}};
    r.steps = {{"flash", "passed", started_ms, started_ms + 900, 1},
               {"qc", outcome, started_ms + 900, started_ms + 1000, 0}};
    r.qc_verdict = outcome == "passed" ? "ok" : "bad";
    r.qc_report = "gps fix 3d";
    r.outcome = outcome;
    r.reason = outcome == "passed" ? "" : "qc failed";
    r.started_ms = started_ms;
    r.ended_ms = started_ms + 1000;
    return r;
}

}  // namespace records::testing
