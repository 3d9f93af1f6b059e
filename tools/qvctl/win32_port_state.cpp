// What stands behind a port number on Windows: the port is its device name, "\\.\COMn", and the
// ports there are those listed under HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM. Windows
// does not say which program holds a port, nor keeps ports behind groups.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "common/qvclient/port_names.h"
#include "port_state.h"
#include "qvlib/session/qvlib.h"
#include "qvlib/util/registered_ports.h"
#include "session.h"

namespace qvctl {
namespace {

// "COM7", "\\.\COM7" or "//./COM7" (any case): 7; 0 for anything else.
int PortOfName(std::string name) {
    for (const char* prefix : {"\\\\.\\", "//./"}) {
        if (name.rfind(prefix, 0) == 0) name.erase(0, 4);
    }
    if (name.size() < 4 || name.size() > 6) return 0;
    for (size_t i = 0; i < 3; ++i) name[i] = static_cast<char>(std::toupper(name[i]));
    if (name.compare(0, 3, "COM") != 0 || name[3] < '1' || name[3] > '9') return 0;
    int port = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        port = port * 10 + (name[i] - '0');
    }
    return port <= 256 ? port : 0;
}

}  // namespace

std::string PortNumbering() { return "COMN is \\\\.\\COMN"; }

std::vector<int> PresentPorts() {
    // The ports Windows knows are those its serial drivers registered (as the library's search
    // reads them); a port is not opened to find out.
    std::vector<int> ports;
    const util::PortNameList list = util::RegisteredPorts();
    if (list.error != util::kRegistrySuccess) {
        std::fprintf(stderr, "qvctl: the registry's list of ports ended at error %ld (value %u)\n",
                     list.error, static_cast<unsigned>(list.failed_index));
    }
    for (const std::string& name : list.names) {
        if (const int port = PortOfName(name); port > 0) ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

int PortForDevice(const std::string& device) {
    if (const int port = PortOfName(device); port > 0) return port;
    throw Failure{kExitUsage,
                  "--device " + device + ": not a COM port name (COM1 to COM256, or \\\\.\\COMN)"};
}

std::string OpenFailureText(qvclient::IQvApi& api, int port, const std::string& model) {
    // Windows does not say which program holds a port: the words common to every system say it.
    return OpenFailureCommon(api, api.GetOpenDeviceError(port), "COM" + std::to_string(port),
                             model);
}

PortState ExaminePort(int port, const std::string& path, const std::string& model) {
    (void)path;
    qvclient::IQvApi& library = Library();
    if (IsDeviceOpened(port) != 1 && library.OpenDevice(model, port) == 1) {
        library.CloseDevice(port);
        return {"free", "free", {}};
    }
    switch (library.GetOpenDeviceError(port)) {
        case QV_OPEN_NOT_A_PORT: return {"not a terminal", "not a serial port", {}};
        case QV_OPEN_DENIED: return {"in use", "in use by another program", {}};
        default: return {"cannot be opened", OpenFailureText(library, port, model), {}};
    }
}

}  // namespace qvctl
