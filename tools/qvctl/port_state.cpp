/*
 * Maps port numbers to POSIX device paths and explains a port's state from stat, lstat, access,
 * the processes holding the path and the library's open error. PortForDevice and PresentPorts rely
 * on qvclient's numbering, which QVLIB_PORT_DIR can replace. OpenFailureText explains a failure
 * after the fact. ExaminePort goes through the cheap file checks first and tries a real OpenDevice
 * only when those checks all pass.
 */
#include "port_state.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/ports/port_list.h"
#include "common/qvclient/port_names.h"
#include "qvlib/session/qvlib.h"
#include "session.h"

namespace qvctl {
namespace {

using qvports::NameUsers;
using qvports::ProcessesUsing;
using qvports::UserHint;

const char* PortDir() {
    // An empty value counts as unset, so the fixed numbering applies.
    const char* dir = std::getenv("QVLIB_PORT_DIR");
    return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

std::string GroupOf(const struct stat& st) {
    // A gid with no group entry is shown as its number.
    const group* g = getgrgid(st.st_gid);
    return g != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

std::string NoPermission(const std::string& path, const struct stat& st) {
    const std::string group = GroupOf(st);
    return "no permission to open " + path + " (group " + group +
           "); join the group (sudo usermod "
           "-aG " +
           group + " $USER) and log in again";
}

std::string InUse(const std::string& path) {
    // Refused although only the far end holds it: the far end has locked it too.
    auto users = ProcessesUsing(path);
    if (users.empty()) users = ProcessesUsing(path, /*with_far_end=*/true);
    if (users.empty()) return "in use by another program (not one this user can see)";
    const std::string hint = UserHint(users);
    return "in use by " + NameUsers(users) + (hint.empty() ? "" : "; " + hint);
}

}  // namespace

std::string PortNumbering() {
    if (const char* dir = PortDir())
        return std::string("COMN is ") + dir + "/comN (QVLIB_PORT_DIR)";
    return kFixedNumbering;
}

std::vector<int> PresentPorts() {
    std::vector<int> ports;
    // A number with no path in the numbering is skipped. A path that exists counts as present,
    // even when it is not a terminal.
    for (int port = 1; port <= qvports::kMaxPort; ++port) {
        const std::string path = qvclient::PortPath(port);
        struct stat st {};
        if (!path.empty() && stat(path.c_str(), &st) == 0) ports.push_back(port);
    }
    return ports;
}

int PortForDevice(const std::string& device) {
    const int port = qvclient::PortOfDevice(device);
    // A negative result means the path could not be resolved, and errno holds the reason. Zero
    // means it resolved but no port number reaches it.
    if (port < 0) throw Failure{kExitUsage, "--device " + device + ": " + strerror(errno)};
    if (port > 0) return port;
    throw Failure{kExitUsage, "--device " + device +
                                  ": no COM port number reaches this device (port numbering: " +
                                  PortNumbering() + "); use --port-dir with a comN link to it"};
}

std::string OpenFailureText(qvclient::IQvApi& api, int port, const std::string& model) {
    const std::string path = qvclient::PortPath(port);
    const std::string where =
        "COM" + std::to_string(port) + (path.empty() ? "" : " (" + path + ")");
    struct stat st {};
    const bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
    const int error = api.GetOpenDeviceError(port);
    switch (error) {
        case QV_OPEN_NO_DEVICE: {
            struct stat link {};
            // stat failed but lstat shows a link, so the link's target is gone.
            if (!path.empty() && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                return "cannot open " + where + ": no such port (a dangling link)";
            }
            return "cannot open " + where + ": no such port";
        }
        case QV_OPEN_DENIED:
            // A refusal is blamed on permissions only when the process lacks read or write access
            // to an existing path. Otherwise another holder is assumed.
            if (exists && access(path.c_str(), R_OK | W_OK) != 0) {
                return "cannot open " + where + ": " + NoPermission(path, st);
            }
            return "cannot open " + where + ": " + InUse(path);
        case QV_OPEN_NOT_A_PORT:
            return "cannot open " + where + ": not a serial port (not a terminal)";
        // Every other code, including 0, gets the wording that is common to all systems.
        default: return OpenFailureCommon(api, error, where, model);
    }
}

PortState ExaminePort(int port, const std::string& path, const std::string& model) {
    struct stat st {};
    // stat follows links, so a failure here may be a dangling link, which lstat tells apart from a
    // missing path.
    if (stat(path.c_str(), &st) != 0) {
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return {"dangling link", "dangling link", {}};
        }
        return {"cannot be opened", strerror(errno), {}};
    }
    if (!S_ISCHR(st.st_mode)) return {"not a terminal", "not a terminal", {}};
    // A port that some process holds is reported as in use without being opened, so it is not
    // disturbed.
    if (auto users = ProcessesUsing(path); !users.empty()) {
        return {"in use", "in use by " + NameUsers(users), users};
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        return {"no permission", "no permission (group " + GroupOf(st) + ")", {}};
    }
    qvclient::IQvApi& library = Library();
    // A port that this program already has open is not opened a second time. Its state then comes
    // from GetOpenDeviceError, as for a failed open.
    if (IsDeviceOpened(port) != 1 && library.OpenDevice(model, port) == 1) {
        // The trial open is closed at once, so the port stays free for the command.
        library.CloseDevice(port);
        return {"free", "free", {}};
    }
    switch (library.GetOpenDeviceError(port)) {
        case QV_OPEN_NOT_A_PORT: return {"not a terminal", "not a terminal", {}};
        case QV_OPEN_DENIED: {
            // The open was refused although no ordinary holder was seen, so the far end's holder
            // is looked for as well.
            auto users = ProcessesUsing(path, /*with_far_end=*/true);
            if (users.empty()) return {"in use", "in use by another program", {}};
            return {"in use", "in use by " + NameUsers(users), users};
        }
        default: return {"cannot be opened", OpenFailureText(library, port, model), {}};
    }
}

}  // namespace qvctl
