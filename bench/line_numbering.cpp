// Eight stations numbering devices from one PostgreSQL pool at once (a server of its own):
// - the time to reserve a number for a device (what `--serial-from` does first), p50 and p99
//   (goal p99 < 50 ms), with every station taking numbers back to back, far faster than devices
//   come, so that the stations contend for the pool all the time;
// - what records and numbering cost per device at a station (reserve, confirm, the job's record,
//   and the live state once a second of the device's service) as a share of one device's service
//   time (goal < 1 %). The service time is that of the shortest numbering job, measured here:
//   `qvctl batch --erase serial --serial-from` on one simulated device that takes the bytes at the
//   line speed; a job that also writes an image lasts longer and makes the share smaller.
//
// usage: bench_line_numbering [devices-per-station]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/result.h"
#include "common/records/store.h"
#include "common/records/testsupport/pg_server.h"
#include "line/station_store.h"
#include "sim/z31sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStations = 8;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

// The record a numbering job keeps: the device, its steps, one image.
records::Record JobRecord(const std::string& station, int device, const std::string& serial) {
    const int64_t now = qvctl::SystemWallMs();
    records::Record r;
    r.id = records::NewRecordId();
    r.station = station;
    r.operator_name = "ana";
    r.port = "COM" + std::to_string(device % 16 + 1);
    r.device_id = "Z31S" + std::to_string(100000 + device);
    r.serial = serial;
    r.version_before = "1.20/2024.05.1/1.05";
    r.version_after = "1.20/2024.06.1/1.05";
    r.images = {{"update.bin", 1 << 20, std::string(64, 'a')}};
    r.steps = {{"identify", "passed", now, now + 5000, 0},
               {"erase serial", "passed", now + 5000, now + 6600, 0},
               {"serial", "passed", now + 6600, now + 7400, 0},
               {"write db", "passed", now + 7400, now + 98000, 0}};
    r.outcome = "passed";
    r.started_ms = now;
    r.ended_ms = now + 98000;
    return r;
}

struct StationFigures {
    std::vector<double> reserve_ms;                   // one a device
    double confirm_ms = 0, keep_ms = 0, live_ms = 0;  // sums
    int live_updates = 0;
    std::vector<std::string> numbers;
    std::string error;
};

// One station: `devices` devices numbered back to back, each with a few live updates.
void RunStation(const std::string& url, const std::string& stage_dir, int station, int devices,
                const std::atomic<bool>& go, StationFigures* f) {
    qvctl::StationConfig config;
    config.records_url = url;
    config.stage_url = "sqlite:" + stage_dir + "/stage-" + std::to_string(station) + ".db";
    config.who = {"line-" + std::to_string(station), "ana"};
    auto opened = qvctl::StationStore::Open(config);
    if (!opened.ok()) {
        f->error = opened.status().message;
        return;
    }
    qvctl::StationStore& store = *opened.value();
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (int d = 0; d < devices && f->error.empty(); ++d) {
        const std::string device_id = "Z31S" + std::to_string(station * 100000 + d);
        auto start = Clock::now();
        auto taken = store.Take("Z31A", device_id);
        f->reserve_ms.push_back(MsSince(start));
        if (!taken.ok() || taken->from_block) {
            f->error = taken.ok() ? "a number came from the block" : taken.status().message;
            break;
        }
        for (int progress : {0, 50, 100}) {
            start = Clock::now();
            records::LiveState live;
            live.port = "COM" + std::to_string(d % 16 + 1);
            live.device_id = device_id;
            live.step = "serial";
            live.progress = progress;
            live.updated_ms = qvctl::SystemWallMs();
            if (!store.PublishLive(live).ok()) f->error = "live state not stored";
            f->live_ms += MsSince(start);
            ++f->live_updates;
        }
        records::Record record = JobRecord(config.who.station, d, taken->number.serial);
        start = Clock::now();
        if (!store.Confirm(taken.value(), record.id).ok()) f->error = "confirm failed";
        f->confirm_ms += MsSince(start);
        start = Clock::now();
        bool staged = false;
        if (!store.Keep(record, &staged).ok() || staged) f->error = "record not kept on the server";
        f->keep_ms += MsSince(start);
        f->numbers.push_back(taken->number.serial);
    }
}

// The wall time of the shortest numbering job on one paced simulated device, through qvctl.
double ServiceSeconds(const std::string& url, const std::string& dir) {
    z31sim::DeviceConfig config;
    config.port_number = 1;  // a device as it comes: normal operation, NMEA at 4800 baud
    z31sim::Device device(dir, config);
    device.SetPacedReception(true);
    const std::string port_dir = dir;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(QVCTL_PATH, QVCTL_PATH, "--port-dir", port_dir.c_str(), "--records", url.c_str(),
              "--station", "service", "batch", "--ports", "1", "--erase", "serial", "--serial-from",
              "Z31A", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = MsSince(start) / 1000;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the service job failed (status %d)\n", status);
        return -1;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int per_station = argc > 1 ? std::atoi(argv[1]) : 250;
    std::string why;
    auto server = records::testing::PgServer::Start(&why);
    if (!server) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", why.c_str());
        bench::Result("numbering: reserve p99, 8 stations", "< 50 ms", false, "no server");
        return 1;
    }
    const std::string url = server->NewDatabase();
    {
        auto store = records::Open(url);
        if (!store.ok() || !store.value()->CreatePool({"Z31A", "Z31A", 1, 9999999, 7}).ok()) {
            std::fprintf(stderr, "cannot make the pool\n");
            return 1;
        }
    }
    char dir[] = "/tmp/qvbench-line-XXXXXX";
    if (!mkdtemp(dir)) return 1;

    std::vector<StationFigures> figures(kStations);
    std::vector<std::thread> stations;
    std::atomic<bool> go{false};  // released once every station has opened its store
    for (int s = 0; s < kStations; ++s) {
        stations.emplace_back(RunStation, url, std::string(dir), s + 1, per_station, std::cref(go),
                              &figures[s]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : stations) t.join();
    const double wall_s = MsSince(start) / 1000;

    std::vector<double> reserve;
    std::set<std::string> numbers;
    double confirm = 0, keep = 0, live = 0;
    int devices = 0, live_updates = 0;
    for (const auto& f : figures) {
        if (!f.error.empty()) std::fprintf(stderr, "a station failed: %s\n", f.error.c_str());
        reserve.insert(reserve.end(), f.reserve_ms.begin(), f.reserve_ms.end());
        numbers.insert(f.numbers.begin(), f.numbers.end());
        confirm += f.confirm_ms;
        keep += f.keep_ms;
        live += f.live_ms;
        live_updates += f.live_updates;
        devices += static_cast<int>(f.numbers.size());
    }
    const bool all = devices == kStations * per_station && numbers.size() == size_t(devices);
    const double p50 = reserve.empty() ? -1 : Percentile(reserve, 50);
    const double p99 = reserve.empty() ? -1 : Percentile(reserve, 99);
    std::printf(
        "%d stations, %d devices in %.1f s (%d distinct numbers): reserve p50 %.2f ms, "
        "p99 %.2f ms; confirm %.2f ms, record %.2f ms, live update %.2f ms each\n",
        kStations, devices, wall_s, static_cast<int>(numbers.size()), p50, p99,
        confirm / std::max(devices, 1), keep / std::max(devices, 1),
        live / std::max(live_updates, 1));

    const double service_s = ServiceSeconds(url, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // Per device: reserve, confirm, record, and one live update a second of its service.
    const double mean_reserve = std::accumulate(reserve.begin(), reserve.end(), 0.0) /
                                static_cast<double>(std::max<size_t>(reserve.size(), 1));
    const double per_device_ms =
        mean_reserve + confirm / std::max(devices, 1) + keep / std::max(devices, 1) +
        std::ceil(std::max(service_s, 0.0)) * (live / std::max(live_updates, 1));
    const double share = service_s > 0 ? per_device_ms / (service_s * 1000) * 100 : -1;
    std::printf(
        "one device's numbering job: %.2f s; records and numbering: %.2f ms a device "
        "(%.3f %%)\n",
        service_s, per_device_ms, share);

    bench::Result("numbering: reserve p50, 8 stations", "-", all, "%.2f ms", p50);
    bench::Result("numbering: reserve p99, 8 stations", "< 50 ms", all && p99 < 50, "%.2f ms", p99);
    bench::Result("numbering: records and numbering per device", "< 1 % of service",
                  all && share >= 0 && share < 1, "%.3f %%", share);
    return all && p99 < 50 && share >= 0 && share < 1 ? 0 : 1;
}
