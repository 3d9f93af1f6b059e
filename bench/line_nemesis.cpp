// The line's promise under faults, at scale: eight stations number fast simulated devices from one
// PostgreSQL pool while a station is killed, the server stopped or frozen every few seconds; the
// same run without faults gives the pace to compare with. Figures: violations of the promise
// (goal 0; tools/qvctl/tests/nemesis.h says what is checked) and devices numbered per minute with
// faults against without (goal >= 0.9).
//
// QV_NEMESIS_TOTAL sets how many devices each run numbers (default 2000; the goal's figure is
// 10,000, which takes about an hour here), QV_NEMESIS_SEED the schedule.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/result.h"
#include "nemesis.h"

int main() {
    std::string why;
    auto server = records::testing::PgServer::Start(&why);
    if (!server) {
        bench::Result("nemesis: violations", "0", false, "no server: %s", why.c_str());
        return 1;
    }
    z31sim::PortDir dir;
    const char* total = std::getenv("QV_NEMESIS_TOTAL");
    const int devices = total && *total ? std::atoi(total) : 2000;
    setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    setenv("QVCTL_RECORDS_TIMEOUT", "1", 1);
    double pace[2] = {0, 0};
    size_t violations = 0;
    for (const bool faults : {false, true}) {
        qvctl_test::NemesisConfig c = qvctl_test::NemesisConfig::FromEnvironment();
        c.port_dir = dir.path();
        c.url = server->NewDatabase();
        c.stations = 8;
        c.per_station = 16;
        c.rounds = 0;
        c.devices = devices;
        c.faults = faults;
        c.reserve = 32;
        const int made =
            qvctl_test::RunQvctl({"--records", c.url, "--station", "office", "pool", "create", "P",
                                  "--prefix", "Z31A", "--last", "9999999", "--width", "7"})
                .exit;
        if (made != 0 || c.url.empty()) {
            bench::Result("nemesis: violations", "0", false, "no pool");
            return 1;
        }
        const qvctl_test::NemesisResult r = qvctl_test::RunNemesis(c, *server);
        for (const std::string& v : r.violations) std::printf("violation: %s\n", v.c_str());
        pace[faults] = r.minutes > 0 ? r.numbered / r.minutes : 0;
        if (faults) violations = r.violations.size();
        std::printf("%s: %d devices numbered in %.1f min, %.0f a minute\n",
                    faults ? "with faults" : "without faults", r.numbered, r.minutes, pace[faults]);
    }
    const double share = pace[0] > 0 ? pace[1] / pace[0] : 0;
    bench::Result("nemesis: violations, 8 stations", "0", violations == 0, "%zu in %d devices",
                  violations, devices);
    bench::Result("nemesis: pace with faults / without", ">= 0.9", share >= 0.9,
                  "%.2f (%.0f vs %.0f a minute)", share, pace[1], pace[0]);
    return violations == 0 && share >= 0.9 ? 0 : 1;
}
