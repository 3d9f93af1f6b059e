#include "common/records/testsupport/pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace records::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr int kCommandTimeoutS = 60;

// The newest installed server's programs (Debian keeps them out of PATH).
std::string FindBindir() {
    std::string best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        const int version = std::atoi(name.c_str());
        if (version > best_version && fs::exists(entry.path() / "bin" / "initdb")) {
            best_version = version;
            best = (entry.path() / "bin").string();
        }
    }
    return best;
}

// Runs a program (as `nobody` when we are root), its output appended to `log`, and waits for
// it at most kCommandTimeoutS. True when it ran and exited with 0.
bool Run(const std::vector<std::string>& argv, const std::string& log, std::string* why) {
    const pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) {
                _exit(126);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCommandTimeoutS);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *why = argv[0] + " did not finish within " + std::to_string(kCommandTimeoutS) + " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    *why = argv[0] + " failed: " + text.str();
    return false;
}

}  // namespace

std::unique_ptr<PgServer> PgServer::Start(std::string* why) {
    const std::string bindir = FindBindir();
    if (bindir.empty()) {
        *why = "no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb)";
        return nullptr;
    }
    char dir_template[] = "/tmp/qvpg-XXXXXX";  // short: the socket path has a length limit
    if (!mkdtemp(dir_template)) {
        *why = "cannot make a temporary folder";
        return nullptr;
    }
    std::unique_ptr<PgServer> server(new PgServer(dir_template));
    server->bindir_ = bindir;
    if (geteuid() == 0 && chown(dir_template, kNobody, kNoGroup) != 0) {
        *why = "cannot hand the temporary folder to nobody";
        return nullptr;
    }
    const std::string dir = dir_template;
    if (!Run({bindir + "/initdb", "-D", dir + "/data", "-U", "qv", "-A", "trust", "-E", "UTF8",
              "--locale=C", "--no-sync"},
             dir + "/initdb.log", why)) {
        return nullptr;
    }
    if (!server->Ctl("start", why)) return nullptr;
    server->StartWatchdog();
    return server;
}

bool PgServer::Ctl(const char* action, std::string* why) {
    std::vector<std::string> argv = {bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "30"};
    if (std::string(action) == "start") {
        argv.insert(argv.end(), {"-l", dir_ + "/server.log", "-o",
                                 "-k " + dir_ + " -c listen_addresses='' -F", "start"});
    } else {
        argv.insert(argv.end(), {"-m", action, "stop"});
    }
    return Run(argv, dir_ + "/ctl.log", why);
}

// A child in a session of its own (a Ctrl-C to the tests does not reach it) that waits for the
// pipe from this process to close, then stops the server and removes the folder. It closes every
// other descriptor so it holds no connection or file of the tests.
void PgServer::StartWatchdog() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != p[0]) close(fd);
        }
        char c;
        ssize_t r;
        do {
            r = read(p[0], &c, 1);
        } while (r > 0 || (r < 0 && errno == EINTR));
        std::string why;
        if (fs::exists(dir_ + "/data/postmaster.pid")) Ctl("immediate", &why);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        _exit(0);
    }
    close(p[0]);
    if (pid < 0) {
        close(p[1]);
        return;
    }
    watchdog_fd_ = p[1];
    watchdog_ = pid;
}

PgServer::~PgServer() {
    if (frozen_) Thaw();
    std::string why;
    if (fs::exists(dir_ + "/data/postmaster.pid")) Ctl("immediate", &why);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (watchdog_ > 0) {
        close(watchdog_fd_);
        waitpid(watchdog_, nullptr, 0);
    }
}

std::string PgServer::Url(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + dir_ + "&user=qv";
}

std::string PgServer::NewDatabase() {
    const std::string name = "t" + std::to_string(++databases_);
    PGconn* conn = PQconnectdb(Url().c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* res = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
    }
    PQfinish(conn);
    return ok ? Url(name) : "";
}

bool PgServer::Stop() {
    std::string why;
    return Ctl("fast", &why);
}

// The postmaster (first line of postmaster.pid) and every process it started.
bool PgServer::SignalAll(int sig) {
    std::ifstream pidfile(dir_ + "/data/postmaster.pid");
    long postmaster = 0;
    if (!(pidfile >> postmaster) || postmaster <= 0) return false;
    std::vector<pid_t> pids{static_cast<pid_t>(postmaster)};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == postmaster) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    bool ok = true;
    for (pid_t pid : pids) ok = kill(pid, sig) == 0 && ok;
    return ok;
}

bool PgServer::Freeze() {
    frozen_ = SignalAll(SIGSTOP) || frozen_;
    return frozen_;
}

bool PgServer::Thaw() {
    frozen_ = false;
    return SignalAll(SIGCONT);
}

bool PgServer::Recreate(const std::string& database) {
    PGconn* conn = PQconnectdb(Url().c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    for (const std::string sql :
         {"DROP DATABASE " + database + " WITH (FORCE)", "CREATE DATABASE " + database}) {
        if (!ok) break;
        PGresult* res = PQexec(conn, sql.c_str());
        ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
    }
    PQfinish(conn);
    return ok;
}

bool PgServer::Resume() {
    std::string why;
    return Ctl("start", &why);
}

}  // namespace records::testing
