// Everything the library keeps for the whole process, in one object, so that the order in which
// unloading takes it apart is written once: every open port closes first (a running command ends
// at its next step and the session thread is joined), then the device finder (its destructor ends
// a search and joins its thread), and last the model table both of them read. What the threads use
// without owning it (the clock, the diagnostics handler, the serial layer's stand-in table) has no
// destructor, so a thread still running while the process runs its exit handlers, before this
// object's turn, finds it intact.
#include "qvlib/discovery/com_ports.h"
#include "qvlib/discovery/device_finder.h"
#include "qvlib/session/device_table.h"
#include "qvlib/util/thread.h"

namespace qv {
namespace {

class LibraryState {
public:
    LibraryState() : finder(devices.Models(), EnumerateComPorts) {}
    // The members go in reverse order after the body: the finder, then the table with its models.
    ~LibraryState() { devices.CloseAll(); }
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;

    DeviceTable devices;
    CDeviceFinder finder;
};

// Constructed when the library is loaded: an empty device table, an empty model table, an idle
// finder. Destroyed when it is unloaded (dlclose, or the exit of a host that returns from main).
LibraryState g_library;

}  // namespace

DeviceTable& Devices() { return g_library.devices; }

void PrepareUnload() {
    util::CThread::EndJoins(kUnloadBoundMs);
    g_library.devices.CloseAll();
}

CDeviceFinder& Finder() { return g_library.finder; }

}  // namespace qv
