/*
 * Writes files whole, checks paths before use and opens append logs, throwing Failure with exit 2
 * on any refusal. A save writes to a fresh mkostemp file in the target's folder, syncs it, renames
 * it over the target and then syncs the folder. CheckCanWrite performs the same temporary creation
 * ahead of time, so a later save does not fail halfway through a job.
 */
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "session.h"

namespace qvctl {
namespace {

// The mode a plainly created file gets: taken once before main, while the process has one thread
// (umask can only be read by setting it).
const mode_t kNewFileMode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    // For example, a umask of 022 gives 0666 & ~022 = 0644.
    return static_cast<mode_t>(0666 & ~mask);
}();

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void Refuse(const std::string& what, const std::string& path, const std::string& why) {
    throw Failure{kExitUsage, what + " " + path + ": " + why};
}

std::string FolderOf(const std::string& path) {
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : ".";
}

// A new, empty file beside `path`, named after it; its descriptor and name. errno on failure.
int CreateTemporary(const std::string& path, std::string* temp) {
    *temp = FolderOf(path) + "/." + std::filesystem::path(path).filename().string() + ".XXXXXX";
    // For "logs/a.json" the template is "logs/.a.json.XXXXXX", and for a bare "a.json" it is
    // "./.a.json.XXXXXX". mkostemp creates the file with mode 0600, so fchmod widens it to the
    // mode a plain creation would give.
    const int fd = mkostemp(temp->data(), O_CLOEXEC);
    if (fd >= 0) fchmod(fd, kNewFileMode);
    return fd;
}

// Loops over partial writes and retries a write interrupted by a signal; a write of zero bytes
// counts as failure, so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void SaveFileAtomically(const std::string& path, const std::string& text) {
    std::string temp;
    const int fd = CreateTemporary(path, &temp);
    if (fd < 0) throw Failure{kExitUsage, path + ": cannot be written (" + strerror(errno) + ")"};
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // close below may overwrite errno, so the reason for a failed write or fsync is kept first.
    const int saved = errno;
    // A failing close also counts as a failed write, because data can be lost at close.
    if (close(fd) != 0 || !written) {
        unlink(temp.c_str());
        throw Failure{kExitUsage, path + ": cannot be written (" + strerror(saved) + ")"};
    }
    // The temporary file sits in the same folder, so the rename stays on one filesystem and
    // replaces `path` in a single step.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        throw Failure{kExitUsage, path + ": cannot be written (" + strerror(err) + ")"};
    }
    // The new name itself is kept only once the folder is synced too.
    if (const int dir_fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
}

void CheckCanWrite(const std::string& path, const std::string& what) {
    struct stat st {};
    // A missing path passes, and so does a symbolic link, because rename replaces the link itself
    // rather than writing through it.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        Refuse(what, path, KindOf(st.st_mode));
    }
    std::string temp;
    const int fd = CreateTemporary(path, &temp);
    // Creating and removing a probe file in the folder proves that the folder accepts new files
    // and renames there can work.
    if (fd < 0) Refuse(what, path, std::string("cannot be written (") + strerror(errno) + ")");
    close(fd);
    unlink(temp.c_str());
}

void RequireRegularFile(const std::string& path, const std::string& what) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) Refuse(what, path, strerror(errno));
    if (!S_ISREG(st.st_mode)) Refuse(what, path, KindOf(st.st_mode) + ", not a regular file");
    if (access(path.c_str(), R_OK) != 0) Refuse(what, path, strerror(errno));
}

int OpenAppendFile(const std::string& path, const std::string& what) {
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting for one.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, which is turned into a clearer
    // message.
    if (fd < 0 && errno == ELOOP) Refuse(what, path, "a symbolic link; name the file itself");
    if (fd < 0) Refuse(what, path, strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        Refuse(what, path, KindOf(st.st_mode) + ", not a regular file");
    }
    // Setting only O_APPEND clears the O_NONBLOCK used for the open, so later writes block
    // normally.
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

}  // namespace qvctl
