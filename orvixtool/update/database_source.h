// Where a database update gets its file, and where the write's end is reported: the web shop
// (with its update log) today, an FTP server or another source beside it.
#pragma once

#include <optional>
#include <string>

namespace devod {

// A database file the owner confirmed for writing.
struct ConfirmedDatabase {
    std::string path;      // the file the write sends
    std::string log_name;  // how the update log names it: the chosen database or the file's name
    std::string email;     // the shop account of the run
};

class IDatabaseSource {
public:
    virtual ~IDatabaseSource() = default;
    // Runs the owner through getting one file; nothing when the run ended without one.
    virtual std::optional<ConfirmedDatabase> Prepare() = 0;
    // Tells the source how the update of a confirmed file ended: written into the device, or not
    // (refused by the write's checks, failed, or stopped). Called once per confirmed file.
    // Empty when the source took the record; otherwise why not, in words for the owner. Never
    // throws; waits at most the source's own time-out.
    virtual std::string Report(const ConfirmedDatabase& database, bool written) = 0;
};

}  // namespace devod
