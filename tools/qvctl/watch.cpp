// qvctl watch: each device of a model that appears is serviced once, on a thread of its own.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "batch.h"
#include "common/qvclient/port_names.h"
#include "port_watch.h"
#include "session.h"
#include "watchdog.h"

namespace qvctl {

int RunWatch(const BatchOptions& options) {
    const char* dir = std::getenv("QVLIB_PORT_DIR");
    PortWatch watch(dir != nullptr ? dir : "");
    BatchEvents events(StyleOf(options), g_out);
    const auto live = StartLiveFeed(options.station, events);
    const double timeout_s = JobTimeout(options);
    events.Note(
        "watching for " + options.find_model + " devices (" + watch.How() + "); Ctrl-C ends",
        {{"event", "watch"}, {"model", options.find_model}, {"how", watch.How()}});

    struct Running {
        std::thread thread;
        Clock::time_point give_up;  // its time-out and a second: a library call is stuck then
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<DeviceReport> report = std::make_shared<DeviceReport>();
    };
    std::map<int, Running> running;
    // The ports of the devices taken on, running or done, held open until the device goes so
    // that no later search probes them again (a search leaves open ports alone).
    std::map<int, std::string> held;
    std::vector<int> stuck;  // ports whose job is stuck in the library: never touched again
    std::mutex serviced_mutex;
    std::vector<std::string> serviced;  // serial numbers (or device IDs) of devices done well
    std::vector<DeviceReport> reports;
    int ok = 0, failed = 0, skipped = 0;
    // The running search, polled once a turn of the loop, and the ports it found.
    std::unique_ptr<qvclient::Runner> search;
    std::vector<int> found;
    bool rescan = true;
    auto last_search = Clock::now();

    const RefuseFn refuse = [&](const DeviceReport& r) -> std::string {
        const std::string identity = r.serial_number.empty() ? r.device_id : r.serial_number;
        std::lock_guard lock(serviced_mutex);
        if (std::find(serviced.begin(), serviced.end(), identity) != serviced.end()) {
            return "already serviced (" + identity + ")";
        }
        return "";
    };
    const auto tally = [&] {
        events.Note(FormatTally(ok, failed, skipped, static_cast<int>(running.size())),
                    {{"event", "tally"},
                     {"serviced", ok},
                     {"failed", failed},
                     {"skipped", skipped},
                     {"running", running.size()}});
    };

    while (!g_stop) {
        if (watch.Wait(100)) rescan = true;
        // Ends the jobs that are done.
        for (auto it = running.begin(); it != running.end();) {
            if (!it->second.done->load(std::memory_order_acquire)) {
                if (Clock::now() < it->second.give_up) {
                    ++it;
                    continue;
                }
                // Its thread may never end; it keeps only shared state and `events`, which
                // lives until the process ends (an end with stuck jobs never returns from here).
                it->second.thread.detach();
                stuck.push_back(it->first);
                reports.push_back(StuckReport(it->first, timeout_s, options.station));
                ++failed;
                it = running.erase(it);
                tally();
                continue;
            }
            it->second.thread.join();
            const DeviceReport& r = *it->second.report;
            if (r.outcome == DeviceReport::kOk) {
                ++ok;
                std::lock_guard lock(serviced_mutex);
                serviced.push_back(r.serial_number.empty() ? r.device_id : r.serial_number);
            } else if (r.outcome == DeviceReport::kSkipped) {
                ++skipped;
            } else {
                ++failed;
            }
            reports.push_back(r);
            it = running.erase(it);
            tally();
        }
        // Lets go of the ports whose device has gone.
        for (auto it = held.begin(); it != held.end();) {
            // A job's port is its own until the job ends (a pulled device fails the job first).
            if (running.count(it->first) != 0 || access(it->second.c_str(), F_OK) == 0 ||
                std::find(stuck.begin(), stuck.end(), it->first) != stuck.end()) {
                ++it;
                continue;
            }
            Library().CloseDevice(it->first);
            it = held.erase(it);
            rescan = true;
        }
        if (search != nullptr && search->Poll() != qvclient::Runner::State::kRunning) {
            search.reset();
            for (int port : found) {
                if (running.count(port) != 0 || held.count(port) != 0) continue;
                // Opened here, before the next search can probe it, and held from now on.
                held[port] = qvclient::PortPath(port);
                if (Library().OpenDevice(options.model, port) != 1) continue;
                Running& job = running[port];
                job.give_up = Clock::now() +
                              std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(timeout_s)) +
                              kWatchdogGrace;
                auto done = job.done;
                auto report = job.report;
                job.thread = std::thread([&, port, done, report] {
                    *report = RunJob(options.model, port, options.job, timeout_s, events, refuse,
                                     /*held=*/true, options.station);
                    done->store(true, std::memory_order_release);
                });
            }
        }
        // A search when ports came or went, and every two seconds for a device that was not
        // ready to answer the last one.
        if (search == nullptr && (rescan || Clock::now() - last_search > std::chrono::seconds(2))) {
            rescan = false;
            last_search = Clock::now();
            found.clear();
            search = std::make_unique<qvclient::Runner>(Library(), 0);
            search->Add(FinderSearch(options.find_model, &found));
            // Hands the search over now; one the finder does not take is tried again later.
            if (search->Poll() != qvclient::Runner::State::kRunning) search.reset();
        }
        events.Redraw();
    }

    // Interrupted: the jobs still running stop at their next poll and close nothing they hold
    // but their port, which is closed here with the others.
    bool stopped = false;
    for (auto& [port, job] : running) {
        // A job sees the stop at its next poll; one stuck in the library is not waited for
        // beyond its time-out.
        while (!job.done->load(std::memory_order_acquire) && Clock::now() < job.give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!job.done->load(std::memory_order_acquire)) {
            job.thread.detach();
            stuck.push_back(port);
            reports.push_back(StuckReport(port, timeout_s, options.station));
            continue;
        }
        job.thread.join();
        stopped = stopped || job.report->outcome == DeviceReport::kStopped;
        if (job.report->outcome == DeviceReport::kStopped) {
            ++failed;
        }
        reports.push_back(*job.report);
    }
    for (const auto& [port, path] : held) {
        if (std::find(stuck.begin(), stuck.end(), port) == stuck.end()) Library().CloseDevice(port);
    }
    const int code = FinishJobs("watch", std::move(reports), options, events, stopped);
    if (Library().FindDeviceState() == 1 || !stuck.empty()) {
        // The search has no cancel, and a stuck job never ends: neither may hold up the exit.
        std::fflush(nullptr);
        _exit(code);
    }
    return code;
}

}  // namespace qvctl
