// The records store of the station qvctl runs on, as the global options name it.
#pragma once

#include <memory>
#include <string>

#include "command.h"
#include "line/station_store.h"

namespace qvctl {

// The machine's host name ("station" when it has none).
std::string HostName();

// Opens the station's store (--records, --station, --operator) and forwards what its stage
// holds when the server answers. A store that cannot be opened ends the command (exit 2) before
// any device is touched; a server that is away is no failure. `forwarded`, when given, is told
// what went over.
std::unique_ptr<StationStore> OpenStation(const GlobalOptions& opts,
                                          records::ForwardReport* forwarded = nullptr);

}  // namespace qvctl
