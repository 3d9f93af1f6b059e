#include "station.h"

namespace qvctl {

// HostName() is defined with the platform's console (posix_console.cpp, win32_console.cpp).

std::unique_ptr<StationStore> OpenStation(const GlobalOptions& opts,
                                          records::ForwardReport* forwarded) {
    StationConfig config;
    config.records_url = opts.records_url;
    config.who.station = opts.station.empty() ? HostName() : opts.station;
    config.who.operator_name = opts.operator_name;
    auto opened = StationStore::Open(config);
    if (!opened.ok()) {
        throw Failure{kExitUsage, "the records store: " + opened.status().message};
    }
    // Records kept while the server was away reach it now.
    const records::ForwardReport sent = opened.value()->Sync();
    if (forwarded != nullptr) *forwarded = sent;
    if (!sent.status.ok() && sent.status.code != records::Errc::kUnreachable) {
        std::fprintf(stderr, "qvctl: the stage was not all forwarded: %s\n",
                     sent.status.message.c_str());
    }
    return std::move(opened.value());
}

}  // namespace qvctl
