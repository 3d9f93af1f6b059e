// qvctl batch and watch: one job of steps run on many devices at once, each on its own session
// and thread, with one display for all of them and a report per device at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch_display.h"
#include "batch_job.h"
#include "line/live_feed.h"
#include "line/station_store.h"

namespace qvctl {

struct BatchOptions {
    std::string model;       // the model ports are opened as
    std::vector<int> ports;  // --ports
    std::string find_model;  // --find: the ports the finder reports (watch: the model watched)
    Job job;
    bool json = false;
    std::string report_file;          // --report
    double timeout_s = 0;             // each device's job; 0: 60 s, 600 s with a write step
    StationStore* station = nullptr;  // where records go and numbers come from
};
// Runs the job on every port at once and prints the summary: the exit code, 0 only when every
// device succeeded and the report was written. A job whose library call has not returned a
// second after its time-out is reported as timed out, and the process ends (exit 4) without
// waiting for it.
int RunBatch(const BatchOptions& options);
// Services each device of the model that appears, once, until SIGINT or SIGTERM. A job stuck
// past its time-out counts as failed and its port is left alone; the process then ends without
// waiting for it.
int RunWatch(const BatchOptions& options);

// What batch and watch share. Each device's time-out: --timeout, else 60 s, 600 s with a write.
double JobTimeout(const BatchOptions& options);
BatchEvents::Style StyleOf(const BatchOptions& options);
// A report for a job whose library call never came back, its record kept.
DeviceReport StuckReport(int port, double timeout_s, StationStore* station);
// The live state of the station's ports fed from `events` (none without a station).
std::unique_ptr<LiveFeed> StartLiveFeed(StationStore* station, BatchEvents& events);
// The end of a batch or a watch: the summary, the report file and the exit code.
int FinishJobs(const std::string& command, std::vector<DeviceReport> reports,
               const BatchOptions& options, BatchEvents& events, bool interrupted);

}  // namespace qvctl
