// A throw-away PostgreSQL server for tests: its own cluster in a temporary folder, reachable only
// on a Unix socket there, removed again when the object goes.
//
//   std::string why;
//   auto server = records::testing::PgServer::Start(&why);
//   if (!server) GTEST_SKIP() << why;
//   auto store = records::Open(server->NewDatabase());   // a fresh, empty database
//
// The server refuses to run as root, so when the tests run as root the cluster belongs to
// `nobody` and the server runs as that user. Stop() and Resume() take the server away and bring
// it back with its data, for tests of a station that loses its server. A test process that is
// killed leaves nothing behind: a watchdog process stops the server and removes the folder as
// soon as the test process is gone.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace records::testing {

class PgServer {
public:
    // Makes the cluster and starts the server; nullptr with the reason in `why` when it cannot
    // (no PostgreSQL installed, initdb failed).
    static std::unique_ptr<PgServer> Start(std::string* why);
    ~PgServer();  // stops the server at once and removes the folder

    // A connection URI for `database` on this server.
    std::string Url(const std::string& database = "postgres") const;
    // Creates a new empty database and returns its URI; empty when that failed.
    std::string NewDatabase();

    bool Stop();    // shuts the server down, data kept
    bool Resume();  // starts it again after Stop()
    // Freezes every process of the server (SIGSTOP), as a hung machine would: connections stay
    // open and nothing answers. Thaw() sends SIGCONT. The destructor thaws first.
    bool Freeze();
    bool Thaw();
    // Drops a database and makes it again, empty, under the same name (its URI stays).
    bool Recreate(const std::string& database);

private:
    explicit PgServer(std::string dir) : dir_(std::move(dir)) {}
    bool Ctl(const char* action, std::string* why);
    bool SignalAll(int sig);
    void StartWatchdog();

    std::string dir_;
    int watchdog_fd_ = -1;  // its read end sees EOF when this process ends
    pid_t watchdog_ = -1;
    std::string bindir_;
    int databases_ = 0;
    bool frozen_ = false;
};

}  // namespace records::testing
