// A store holding a year of a busy line, 1,000,000 device records from eight stations, on SQLite
// and on PostgreSQL (a server of its own): how long finding a device's records by serial number
// takes, in the store and as the command `qvctl records --serial X` a user runs (start to exit,
// goal < 50 ms), and the dashboard's yield view over the whole year (goal < 500 ms); beside
// them, for information, the latest failures, the day's yield view, building the yield summary
// for records stored before it existed, and what keeping the summary adds to each record added.
//
// usage: bench_records_dashboard [records]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/result.h"
#include "common/records/connection.h"
#include "common/records/schema.h"
#include "common/records/store.h"
#include "common/records/testsupport/pg_server.h"
#include "tools/qvctl/dashboard/views.h"

namespace {

using records::internal::Value;
using Clock = std::chrono::steady_clock;

constexpr int64_t kYearStart = 1672531200000;  // 2023-01-01T00:00Z
constexpr int64_t kYearMs = 365LL * 24 * 3600000;
constexpr int kStations = 8;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Id(int64_t i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(i >> 16), static_cast<unsigned long long>(i));
    return id;
}

std::string Serial(int64_t device) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "Z31A%07lld", static_cast<long long>(device));
    return serial;
}

// Runs a multi-row INSERT of `rows` rows of `columns` values each, in batches.
bool InsertRows(records::internal::Connection& c, const std::string& head, size_t columns,
                const std::vector<Value>& values) {
    const size_t per = 500;
    const size_t rows = values.size() / columns;
    for (size_t from = 0; from < rows; from += per) {
        const size_t n = std::min(per, rows - from);
        std::string sql = head + " VALUES ";
        for (size_t r = 0; r < n; ++r) {
            sql += r ? ", (" : "(";
            for (size_t k = 0; k < columns; ++k) sql += k ? ", ?" : "?";
            sql += ")";
        }
        std::vector<Value> params(values.begin() + static_cast<long>(from * columns),
                                  values.begin() + static_cast<long>((from + n) * columns));
        if (auto s = c.Exec(sql, params); !s.ok()) {
            std::fprintf(stderr, "insert failed: %s\n", s.message.c_str());
            return false;
        }
    }
    return true;
}

// A year of records, as schema version 3 stored them (before the dashboard's summaries): one
// device in ten fails its first run and passes its second, a few never pass. Device d's serial
// number is known; record i starts at an even spacing over the year.
bool Fill(records::internal::Connection& c, int64_t count, std::vector<std::string>* serials) {
    records::internal::Transaction t(c);
    if (!t.Begin().ok()) return false;
    std::mt19937_64 random(7);
    const int64_t step_ms = kYearMs / count;
    int64_t device = 0;
    bool retry_pending = false;
    const int64_t chunk = 20000;
    for (int64_t from = 0; from < count; from += chunk) {
        std::vector<Value> records_rows, steps, images;
        for (int64_t i = from; i < std::min(count, from + chunk); ++i) {
            const bool retry = retry_pending;
            if (!retry) ++device;
            const bool fails = !retry && random() % 10 == 0;
            retry_pending = fails && random() % 20 != 0;
            const std::string station = "bench-" + std::to_string(device % kStations + 1);
            const std::string outcome = fails ? "failed" : "passed";
            const int64_t t0 = kYearStart + i * step_ms;
            const std::string id = Id(i);
            const std::string serial = Serial(device);
            records_rows.insert(
                records_rows.end(),
                {id, station, std::string("ana"), "COM" + std::to_string(i % 16 + 1),
                 "dev-" + std::to_string(device), serial, std::string("1.0"), std::string("1.2"),
                 std::string(fails ? "bad" : "ok"), std::string(""), outcome,
                 std::string(fails ? "qc: no satellite fix" : ""), t0, t0 + 40000});
            steps.insert(steps.end(), {id, int64_t{0}, std::string("flash"), std::string("passed"),
                                       t0, t0 + 30000, int64_t{0}});
            steps.insert(steps.end(), {id, int64_t{1}, std::string("qc"), outcome, t0 + 30000,
                                       t0 + 40000, int64_t{0}});
            images.insert(images.end(), {id, int64_t{0}, std::string("app.bin"), int64_t{1 << 20},
                                         std::string(64, 'a')});
            if (i % 997 == 0) serials->push_back(serial);
        }
        if (!InsertRows(c,
                        "INSERT INTO records (id, station, operator, port, device_id, serial, "
                        "version_before, version_after, qc_verdict, qc_report, outcome, reason, "
                        "started_ms, ended_ms)",
                        14, records_rows) ||
            !InsertRows(c,
                        "INSERT INTO record_steps (record_id, seq, name, outcome, started_ms, "
                        "ended_ms, retries)",
                        7, steps) ||
            !InsertRows(c, "INSERT INTO record_images (record_id, seq, name, size, sha256)", 5,
                        images)) {
            return false;
        }
    }
    return t.Commit().ok();
}

// The wall time of `qvctl records --serial SERIAL` on the store, from start to exit; -1 when it
// failed. Its stage and files go to `data_dir`.
double CommandMs(const std::string& url, const std::string& serial, const std::string& data_dir) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
        execl(QVCTL_PATH, QVCTL_PATH, "--records", url.c_str(), "--station", "office", "records",
              "--serial", serial.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = MsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

struct Figures {
    double command_p50 = 0, command_p99 = 0, serial_p50 = 0, serial_p99 = 0, yield_year = 0,
           yield_store = 0, yield_day = 0, failures = 0, summary_build = 0, add_each = 0;
    bool ok = false;
};

// Median of a few runs of `work`.
template <class F>
double Median(int runs, F work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!work()) return -1;
        ms.push_back(MsSince(start));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

Figures Measure(const std::string& url, int64_t count, bool analyze) {
    Figures f;
    std::vector<std::string> serials;
    {
        auto raw = url.rfind("sqlite:", 0) == 0 ? records::internal::OpenSqlite(url.substr(7))
                                                : records::internal::OpenPostgres(url, url);
        if (!raw.ok() || !records::internal::UpgradeSchema(*raw.value(), 3).ok()) return f;
        const auto start = Clock::now();
        if (!Fill(*raw.value(), count, &serials)) return f;
        std::printf("  %lld records stored in %.1f s\n", static_cast<long long>(count),
                    MsSince(start) / 1000);
        // What autovacuum does on a server that has run for a year.
        if (analyze && !raw.value()->ExecScript("ANALYZE").ok()) return f;
    }
    auto start = Clock::now();
    auto opened = records::Open(url);  // builds the summaries of the records already there
    if (!opened.ok()) {
        std::fprintf(stderr, "open: %s\n", opened.status().message.c_str());
        return f;
    }
    f.summary_build = MsSince(start);
    records::Store& store = *opened.value();

    std::vector<double> by_serial;
    for (const auto& serial : serials) {
        records::Query q;
        q.serial = serial;
        start = Clock::now();
        auto found = store.Find(q);
        by_serial.push_back(MsSince(start));
        if (!found.ok() || found->empty()) return f;
    }
    std::sort(by_serial.begin(), by_serial.end());
    f.serial_p50 = by_serial[by_serial.size() / 2];
    f.serial_p99 = by_serial[by_serial.size() * 99 / 100];

    std::vector<double> by_command;
    char data_dir[] = "/tmp/qvbench-data-XXXXXX";
    if (!mkdtemp(data_dir)) return f;
    for (size_t i = 0; i < serials.size() && by_command.size() < 100; i += 7) {
        const double ms = CommandMs(url, serials[i], data_dir);
        if (ms < 0) return f;
        by_command.push_back(ms);
    }
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    std::sort(by_command.begin(), by_command.end());
    f.command_p50 = by_command[by_command.size() / 2];
    f.command_p99 = by_command[by_command.size() * 99 / 100];

    const int64_t end = kYearStart + kYearMs;
    f.yield_year = Median(5, [&] {
        auto view = dashboard::YieldView(store, {"", kYearStart, end});
        return view.ok() && view.value()["hours"].size() > 8000;
    });
    f.yield_store = Median(5, [&] { return store.YieldByHour({"", kYearStart, end}).ok(); });
    f.yield_day = Median(5, [&] {
        return dashboard::YieldView(store, {"", end - 24 * dashboard::kHourMs, end}).ok();
    });
    f.failures = Median(5, [&] { return dashboard::FailuresView(store, "", 20).ok(); });

    // Records added one by one, as stations add them, with the summary kept on each.
    constexpr int kAdds = 500;
    start = Clock::now();
    for (int i = 0; i < kAdds; ++i) {
        records::Record r;
        r.id = records::NewRecordId();
        r.station = "bench-" + std::to_string(i % kStations + 1);
        r.device_id = "dev-new-" + std::to_string(i);
        r.serial = Serial(2000000 + i);
        r.images = {{"app.bin", 1 << 20, std::string(64, 'a')}};
        r.steps = {{"flash", "passed", end, end + 30000, 0}, {"qc", "passed", end, end + 1, 0}};
        r.outcome = "passed";
        r.started_ms = end + i * 1000;
        r.ended_ms = r.started_ms + 40000;
        if (!store.Add(r).ok()) return f;
    }
    f.add_each = MsSince(start) / kAdds;
    f.ok = true;
    return f;
}

void Report(const char* backend, const Figures& f) {
    std::printf(
        "%s: qvctl records --serial p50 %.1f ms, p99 %.1f ms; in the store p50 %.2f ms, p99 "
        "%.2f ms; yield view (year) %.1f ms (store %.1f ms), (day) "
        "%.2f ms; "
        "latest failures %.2f ms; summary built on upgrade in %.1f s; Add %.2f ms each\n",
        backend, f.command_p50, f.command_p99, f.serial_p50, f.serial_p99, f.yield_year,
        f.yield_store, f.yield_day, f.failures, f.summary_build / 1000, f.add_each);
    const std::string name(backend);
    bench::Result((name + ": qvctl records --serial, p99").c_str(), "< 50 ms",
                  f.ok && f.command_p99 < 50, "%.1f ms", f.command_p99);
    bench::Result((name + ": yield view, a year").c_str(), "< 500 ms", f.ok && f.yield_year < 500,
                  "%.1f ms", f.yield_year);
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t count = argc > 1 ? std::atoll(argv[1]) : 1000000;
    char dir[] = "/tmp/qvbench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::printf("SQLite:\n");
    const Figures lite = Measure(std::string("sqlite:") + dir + "/line.db", count, false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Report("SQLite", lite);

    std::printf("PostgreSQL:\n");
    std::string why;
    auto server = records::testing::PgServer::Start(&why);
    Figures pg;
    if (server) {
        pg = Measure(server->NewDatabase(), count, true);
    } else {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", why.c_str());
    }
    Report("PostgreSQL", pg);
    const bool pass = lite.ok && pg.ok && lite.command_p99 < 50 && pg.command_p99 < 50 &&
                      lite.yield_year < 500 && pg.yield_year < 500;
    return pass ? 0 : 1;
}
