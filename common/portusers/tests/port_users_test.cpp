// The processes named as holding a port: this test holds a pseudo-terminal itself and must find
// its own PID through every name of the terminal.
#include "common/portusers/port_users.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using qvports::ProcessesUsing;

// This process's command name as /proc shows it (cut to 15 characters), whatever the test binary
// is called.
std::string OwnName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool Names(const std::vector<qvports::PortUser>& users, pid_t pid, const std::string& name) {
    for (const auto& u : users) {
        if (u.pid == pid) return u.name == name;
    }
    return false;
}

TEST(PortUsersTest, AHeldTerminalNamesItsHolderByEveryPathButNotItsFarEnd) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The far end of the line: a child that holds the master, as a simulated device does.
    const pid_t far_end = fork();
    if (far_end == 0) {
        close(slave);
        pause();
        _exit(0);
    }
    close(master);
    close(slave);
    char dir_template[] = "/tmp/port_users_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string link = dir + "/com3", chain = dir + "/by-id", self = OwnName();
    std::filesystem::create_symlink(name, link);
    std::filesystem::create_symlink(link, chain);
    EXPECT_FALSE(Names(ProcessesUsing(name), getpid(), self));  // not open here yet
    slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    for (const std::string& path : {std::string(name), link, chain}) {
        const auto users = ProcessesUsing(path);
        EXPECT_TRUE(Names(users, getpid(), self)) << path;
        EXPECT_EQ(users.size(), 1u) << path;  // the far end is not a user
    }
    EXPECT_EQ(ProcessesUsing(link, /*with_far_end=*/true).size(), 1u);  // it holds no slave
    close(slave);
    EXPECT_TRUE(ProcessesUsing(link).empty());
    kill(far_end, SIGKILL);
    waitpid(far_end, nullptr, 0);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(ProcessesUsing(link).empty());  // gone: nobody, no failure
}

}  // namespace
