// The line's promise under faults, as a test and a benchmark run it. Stations (qvctl batch
// processes) number simulated devices from one PostgreSQL pool, round after round, each round on
// fresh devices, while a seeded random schedule kills a station (SIGKILL), stops the server and
// starts it again, or freezes it (SIGSTOP, then SIGCONT). After every round each device's number
// is read back from the device. A checker over the whole history then finds:
//   - a number on two devices;
//   - a number on a device that no record names (as its serial number or in its reason);
//   - a number on a device that the pool holds free, or reserved, used or void for another device
//     (handed out again), or in another station's block;
//   - a station's command that did not end within its bound.
// The seed is printed; QV_NEMESIS_SEED replays it. Needs QVCTL_PROGRAM (child.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common/records/store.h"
#include "common/records/testsupport/pg_server.h"
#include "sim/z31sim.h"

namespace qvctl_test {

struct NemesisConfig {
    std::string port_dir;  // the simulated devices' folder
    std::string url;       // the store, with pool P made
    unsigned seed = 0;
    int stations = 3;
    int per_station = 4;  // devices of a station in a round
    int rounds = 5;
    int devices = 0;  // with rounds 0: rounds until this many devices were numbered
    bool faults = true;
    int fault_window_ms = 2500;              // a round's fault comes within this
    std::chrono::milliseconds bound{90000};  // a station's command ends within this
    int reserve = 3;                         // --serial-reserve

    // QV_NEMESIS_SEED, _STATIONS, _DEVICES (per station), _ROUNDS, _FAULTS (0: none).
    static NemesisConfig FromEnvironment() {
        const auto env = [](const char* name, long fallback) {
            const char* v = std::getenv(name);
            return v && *v ? std::strtol(v, nullptr, 10) : fallback;
        };
        NemesisConfig c;
        c.seed = static_cast<unsigned>(env("QV_NEMESIS_SEED", std::random_device{}()));
        c.stations = static_cast<int>(env("QV_NEMESIS_STATIONS", c.stations));
        c.per_station = static_cast<int>(env("QV_NEMESIS_DEVICES", c.per_station));
        c.rounds = static_cast<int>(env("QV_NEMESIS_ROUNDS", c.rounds));
        c.faults = env("QV_NEMESIS_FAULTS", 1) != 0;
        return c;
    }
};

struct NemesisResult {
    unsigned seed = 0;
    int numbered = 0;  // devices that hold a number at the end
    double minutes = 0;
    std::vector<std::string> violations;
    std::string trouble;  // what the stations said, when nothing was numbered
};

inline NemesisResult RunNemesis(const NemesisConfig& c, records::testing::PgServer& server) {
    using Clock = std::chrono::steady_clock;
    NemesisResult result;
    result.seed = c.seed;
    std::printf("nemesis seed %u (QV_NEMESIS_SEED=%u replays it)\n", c.seed, c.seed);
    std::fflush(stdout);
    std::mt19937 rng(c.seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto violation = [&](const std::string& what) { result.violations.push_back(what); };

    // The history: each device (by its id) with the number it showed after each round it was
    // plugged in, the station that ran it.
    struct Seen {
        std::string station, serial;
    };
    std::map<std::string, Seen> devices;
    const int ports = c.stations * c.per_station;
    int serial_devices = 0;  // devices made so far: each gets an id of its own
    const auto start = Clock::now();
    for (int round = 0; c.rounds > 0 ? round < c.rounds : result.numbered < c.devices; ++round) {
        std::map<int, std::unique_ptr<z31sim::Device>> plugged;
        std::map<int, std::string> id_of;
        for (int p = 1; p <= ports; ++p) {
            z31sim::DeviceConfig cfg;
            cfg.port_number = p;
            cfg.nmea_baud = 115200;
            cfg.command_baud = 115200;
            cfg.start_mode = z31sim::Mode::Download;
            cfg.nmea_period_ms = 100;
            cfg.device_id = "Z40P" + std::to_string(100000 + ++serial_devices);
            cfg.serial_number = "";  // fresh from the factory: none stored
            id_of[p] = cfg.device_id;
            plugged[p] = std::make_unique<z31sim::Device>(c.port_dir, cfg);
        }
        std::vector<std::unique_ptr<Child>> running;
        std::vector<Clock::time_point> began;
        for (int s = 0; s < c.stations; ++s) {
            const std::string range = std::to_string(s * c.per_station + 1) + "-" +
                                      std::to_string((s + 1) * c.per_station);
            running.push_back(std::make_unique<Child>(std::vector<std::string>{
                "--port-dir", c.port_dir, "--model", "Z40PRO", "--records", c.url, "--station",
                "st" + std::to_string(s), "batch", "--ports", range, "--serial-from", "P",
                "--serial-reserve", std::to_string(c.reserve)}));
            began.push_back(Clock::now());
        }
        std::string fault = "none";
        if (c.faults) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(c.fault_window_ms)));
            switch (pick(4)) {
                case 0:
                    fault = "kill a station";
                    running[pick(c.stations)]->Signal(SIGKILL);
                    break;
                case 1:
                    fault = "stop the server";
                    server.Stop();
                    std::this_thread::sleep_for(std::chrono::milliseconds(pick(2000)));
                    server.Resume();
                    break;
                case 2:
                    fault = "freeze the server";
                    server.Freeze();
                    std::this_thread::sleep_for(std::chrono::milliseconds(500 + pick(3000)));
                    server.Thaw();
                    break;
                default:
                    fault = "kill a station, freeze the server";
                    running[pick(c.stations)]->Signal(SIGKILL);
                    server.Freeze();
                    std::this_thread::sleep_for(std::chrono::milliseconds(pick(2000)));
                    server.Thaw();
                    break;
            }
        }
        for (size_t s = 0; s < running.size(); ++s) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                c.bound - (Clock::now() - began[s]));
            const Result r = running[s]->Wait(std::max(left, std::chrono::milliseconds(1)));
            if (r.exit == -1) {
                violation("round " + std::to_string(round) + ", st" + std::to_string(s) + " (" +
                          fault + "): did not end within its bound");
            }
            if (result.trouble.size() < 2000) result.trouble += r.err;
        }
        for (const auto& [port, device] : plugged) {
            const std::string station = "st" + std::to_string((port - 1) / c.per_station);
            const std::string serial = device->StoredSerialNumber();
            devices[id_of[port]] = {station, serial};
            result.numbered += !serial.empty();
        }
        std::printf("round %d: %s, %d numbered\n", round, fault.c_str(), result.numbered);
        std::fflush(stdout);
    }
    result.minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    // Every station forwards what its stage holds, the server up.
    for (int s = 0; s < c.stations; ++s) {
        const Result r =
            RunQvctl({"--records", c.url, "--station", "st" + std::to_string(s), "records", "sync"},
                     std::chrono::milliseconds(60000));
        if (r.exit != 0) violation("st" + std::to_string(s) + ": records sync: " + r.err);
    }

    // The checker.
    auto opened = records::Open(c.url);
    if (!opened.ok()) {
        violation("the store: " + opened.status().message);
        return result;
    }
    records::Store& store = *opened.value();
    records::Query all;
    all.limit = 0;
    auto recs = store.Find(all);
    auto numbers = store.ListNumbers("P", {});
    if (!recs.ok() || !numbers.ok()) {
        violation("the store cannot be read");
        return result;
    }
    // A record names a number as the device's serial number, or in its reason (a job that
    // failed after sending it, or was killed).
    std::set<std::string> named;
    std::string reasons;
    for (const auto& r : recs.value()) {
        named.insert(r.serial);
        reasons += r.reason + "\n";
    }
    std::map<std::string, records::Number> by_serial;
    for (const auto& n : numbers.value()) by_serial[n.serial] = n;
    std::map<std::string, std::string> owner;  // serial -> device
    for (const auto& [device, seen] : devices) {
        if (seen.serial.empty()) continue;
        const std::string where = seen.serial + " on " + device;
        if (const auto [it, fresh] = owner.emplace(seen.serial, device); !fresh) {
            violation(seen.serial + " on two devices: " + it->second + " and " + device);
        }
        if (!named.count(seen.serial) && reasons.find(seen.serial) == std::string::npos) {
            violation(where + " is named by no record");
        }
        const auto n = by_serial.find(seen.serial);
        if (n == by_serial.end()) {
            violation(where + " is free in the pool: it would be handed out again");
        } else if (n->second.state == records::NumberState::kBlock) {
            // A number of a station's block stays "block" on the server while the station's
            // stage holds it reserved (killed before its mark).
            if (n->second.station != seen.station) {
                violation(where + " is in the block of " + n->second.station);
            }
        } else if (n->second.device_id != device) {
            violation(where + " is " + records::ToString(n->second.state) + " for " +
                      n->second.device_id);
        }
    }
    std::printf("nemesis: %d numbered devices, %zu violations, %.1f devices per minute\n",
                result.numbered, result.violations.size(),
                result.minutes > 0 ? result.numbered / result.minutes : 0.0);
    std::fflush(stdout);
    return result;
}

}  // namespace qvctl_test
