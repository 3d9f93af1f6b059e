// The watchdog ends a process whose work outlives its deadline, a second late at most, with
// exit code 4 and its last words; disarmed in time, it does nothing.
#include "watchdog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WatchdogTest, EndsAStuckCommandOneSecondAfterItsDeadlineUnlessDisarmed) {
    struct Case {
        bool disarm;
        int exit;
    };
    for (const Case c : {Case{false, 4}, Case{true, 0}}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const auto start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            {
                qvctl::Watchdog watchdog(Clock::now() + 200ms, "write db", "time-out: stuck", true,
                                         out[1]);
                watchdog.SetPort(7);
                if (!c.disarm) std::this_thread::sleep_for(30s);  // a call that never returns
            }
            std::this_thread::sleep_for(1500ms);  // past the deadline, disarmed
            _exit(0);
        }
        close(out[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        char buffer[512] = {};
        const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
        close(out[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        if (c.disarm) {
            EXPECT_LE(n, 0);
            continue;
        }
        EXPECT_GE(seconds, 1.1);
        EXPECT_LT(seconds, 2.5);
        const auto result = nlohmann::json::parse(std::string(buffer, n > 0 ? n : 0));
        EXPECT_EQ(result["exit"], 4);
        EXPECT_EQ(result["port"], 7);
        EXPECT_EQ(result["command"], "write db");
        EXPECT_EQ(result["error"], "time-out: stuck");
    }
}

}  // namespace
