/*
 * Finds holders of a file by stat-ing each entry of every numeric /proc/PID/fd and comparing it
 * with the target's stat. When the target is a pseudo-terminal slave, a holder that also has
 * /dev/ptmx open with fdinfo naming that terminal's index counts as the far end. Far ends are
 * reported only on request. Results carry /proc/PID/comm and are sorted by PID.
 */
#include "common/portusers/port_users.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

namespace qvports {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) {
        // Device nodes match by type and device number, so different nodes or links reaching one
        // tty match; other files need the same filesystem and inode.
        return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string CommandName(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// The pseudo-terminal number of a slave device (/dev/pts/N), or -1 for any other file.
int PtyIndex(const struct stat& st) {
    constexpr unsigned kFirstSlaveMajor = 136, kLastSlaveMajor = 143;  // UNIX98_PTY_SLAVE_MAJOR
    if (!S_ISCHR(st.st_mode)) return -1;
    const unsigned major_number = major(st.st_rdev);
    if (major_number < kFirstSlaveMajor || major_number > kLastSlaveMajor) return -1;
    // Each slave major carries 256 minors: major 137, minor 4 gives index 260.
    return static_cast<int>((major_number - kFirstSlaveMajor) * 256 + minor(st.st_rdev));
}

// Whether descriptor `fd` of process `pid` is the master of pseudo-terminal `index`: its
// fdinfo names the terminal as "tty-index:".
bool IsPtyMaster(const std::string& pid, const char* fd, int index) {
    std::ifstream in("/proc/" + pid + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(in, line)) {
        // The number follows the 10-character prefix; the first tty-index line decides the answer.
        if (line.rfind("tty-index:", 0) == 0) return std::stoi(line.substr(10)) == index;
    }
    return false;
}

enum class Hold { kNone, kUser, kFarEnd };

Hold HoldsFile(const std::string& pid, const struct stat& target) {
    const std::string fd_dir = "/proc/" + pid + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fd_dir.c_str()), &closedir);
    if (!dir) return Hold::kNone;
    const int pty = PtyIndex(target);
    // The two flags are kept apart: a process with only this terminal's ptmx and no descriptor on
    // the slave is not listed at all.
    bool holds = false, master = false;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        // stat, not lstat: the entry is a link to what the descriptor holds.
        if (stat((fd_dir + "/" + entry->d_name).c_str(), &st) != 0) continue;
        if (SameFile(st, target)) holds = true;
        if (pty >= 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2 &&
            IsPtyMaster(pid, entry->d_name, pty)) {
            master = true;  // /dev/ptmx
        }
    }
    if (!holds) return Hold::kNone;
    return master ? Hold::kFarEnd : Hold::kUser;
}

}  // namespace

std::vector<PortUser> ProcessesUsing(const std::string& path, bool with_far_end) {
    std::vector<PortUser> users;
    struct stat target {};
    if (path.empty() || stat(path.c_str(), &target) != 0) return users;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
    if (!proc) return users;
    while (const dirent* entry = readdir(proc.get())) {
        const std::string pid = entry->d_name;
        // Only all-digit names are PIDs; entries such as self are skipped.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        const Hold hold = HoldsFile(pid, target);
        if (hold == Hold::kUser || (hold == Hold::kFarEnd && with_far_end)) {
            users.push_back({std::stoi(pid), CommandName(pid)});
        }
    }
    std::sort(users.begin(), users.end(),
              [](const PortUser& a, const PortUser& b) { return a.pid < b.pid; });
    return users;
}
}  // namespace qvports
