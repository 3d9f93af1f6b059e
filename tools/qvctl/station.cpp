#include "station.h"

#include <cstdlib>

namespace qvctl {

// HostName() is defined with the platform's console (posix_console.cpp, win32_console.cpp).

std::unique_ptr<StationStore> OpenStation(const GlobalOptions& opts,
                                          records::ForwardReport* forwarded) {
    StationConfig config;
    config.records_url = opts.records_url;
    config.who.station = opts.station.empty() ? HostName() : opts.station;
    config.who.operator_name = opts.operator_name;
    // Every call to the server is bounded: QVCTL_RECORDS_TIMEOUT seconds (10 unless set).
    if (const char* bound = std::getenv("QVCTL_RECORDS_TIMEOUT"); bound && *bound) {
        char* end = nullptr;
        const double s = std::strtod(bound, &end);
        if (*end != '\0' || !(s >= 0.1 && s <= 600)) {
            throw Failure{kExitUsage, "QVCTL_RECORDS_TIMEOUT is 0.1 to 600 seconds, not \"" +
                                          std::string(bound) + "\""};
        }
        config.bounds.statement = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
        config.bounds.connect = config.bounds.statement;
    }
    auto opened = StationStore::Open(config);
    if (!opened.ok()) {
        throw Failure{kExitUsage, "the records store: " + opened.status().message};
    }
    // Records kept while the server was away reach it now.
    const records::ForwardReport sent = opened.value()->Sync();
    if (forwarded != nullptr) *forwarded = sent;
    if (!sent.status.ok() && !records::IsAway(sent.status)) {
        std::fprintf(stderr, "qvctl: the stage was not all forwarded: %s\n",
                     sent.status.message.c_str());
    }
    return std::move(opened.value());
}

}  // namespace qvctl
