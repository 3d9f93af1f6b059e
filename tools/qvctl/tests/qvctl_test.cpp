// qvctl run as a child process against simulated devices in a temporary port folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common/userpoints/points_file.h"
#include "sim/z31sim.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qvctl_test::Child;
using qvctl_test::JsonLines;
using qvctl_test::Result;
using qvctl_test::RunQvctl;

// Port number 7 is the file com7 in the port folder, as the ports listing below shows, and is the
// port that On() passes to every command.
constexpr int kPort = 7;

// A fast device: both rates 115200 (model Z40PRO), reception not paced, NMEA every 100 ms.
z31sim::DeviceConfig FastConfig(z31sim::Mode mode = z31sim::Mode::Download) {
    z31sim::DeviceConfig cfg;
    cfg.port_number = kPort;
    cfg.nmea_baud = 115200;
    cfg.command_baud = 115200;
    cfg.start_mode = mode;
    cfg.nmea_period_ms = 100;
    // The find test relies on this ID code matching the model Z40PRO and not Z31STD.
    cfg.device_id = "Z40P012";
    return cfg;
}

// Fixture for every test: each test gets its own PortDir and at most one simulated device in it.
// Members are destroyed in reverse order of declaration, so device_ goes before dir_ and the
// device is stopped before its folder is removed.
class QvctlTest : public ::testing::Test {
protected:
    // Replaces any earlier device with a new one on the same port. With paced set, the device
    // takes in data at the line rate, so a large write takes long enough to interrupt.
    void StartDevice(z31sim::DeviceConfig cfg = FastConfig(), bool paced = false) {
        device_ = std::make_unique<z31sim::Device>(dir_.path(), cfg);
        device_->SetPacedReception(paced);
    }
    // The arguments of a command on the simulated port, with the model of the fast device.
    std::vector<std::string> On(std::vector<std::string> args) {
        std::vector<std::string> all = {"--port-dir",          dir_.path(), "--port",
                                        std::to_string(kPort), "--model",   "Z40PRO"};
        // Appends the caller's arguments after the global options, so the subcommand and its own
        // options always follow --model.
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // Creates the file inside the port folder. Names such as com9 therefore also show up as
    // entries in the ports listing.
    std::string MakeFile(const std::string& name, size_t size) {
        const std::string path = dir_.path() + "/" + name;
        std::string data(size, '\0');
        // The byte depends on the position, so a shifted, dropped or reordered chunk does not
        // compare equal. For example, i = 7 gives (917 + 1) & 0xFF = 150.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    // Returns an empty string when the file cannot be opened. The diagnostics test relies on this
    // when no log was written.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    z31sim::PortDir dir_;
    std::unique_ptr<z31sim::Device> device_;
};

// ---- Usage errors: exit 2 before any device is touched ----

TEST_F(QvctlTest, UsageErrorsExitTwo) {
    // None of these runs has a device. Each must fail on its arguments alone, and 2 is the exit
    // code for usage errors.
    EXPECT_EQ(RunQvctl({"info", "--no-such-option"}).exit, 2);
    EXPECT_EQ(RunQvctl({}).exit, 2);                                           // no subcommand
    EXPECT_EQ(RunQvctl({"frobnicate"}).exit, 2);                               // unknown subcommand
    EXPECT_EQ(RunQvctl({"--port", "0", "info"}).exit, 2);                      // port out of range
    EXPECT_EQ(RunQvctl({"--port", "abc", "info"}).exit, 2);                    // not a number
    EXPECT_EQ(RunQvctl({"--port", "3", "--find", "Z31STD", "info"}).exit, 2);  // both given
    EXPECT_EQ(RunQvctl({"--port", "3", "erase", "nvram"}).exit, 2);            // unknown area
    EXPECT_EQ(RunQvctl({"--port", "3", "write", "db", "/no/such/file"}).exit, 2);
    EXPECT_EQ(RunQvctl({"--port", "3", "settings", "set", "--clock", "13"}).exit, 2);
    const Result no_port = RunQvctl({"info"});
    // When neither --port nor --find is given, the message has to name --port so the user knows
    // what is missing.
    EXPECT_EQ(no_port.exit, 2);
    EXPECT_NE(no_port.err.find("--port"), std::string::npos) << no_port.err;
}

TEST_F(QvctlTest, HelpListsExitCodesAndSubcommands) {
    // The help text must list each subcommand and the exit codes; "time-out" and "130" are checked
    // as two of the words.
    const Result r = RunQvctl({"--help"});
    EXPECT_EQ(r.exit, 0);
    for (const char* word : {"ports", "find", "info", "erase", "write", "serial", "qc", "settings",
                             "time-out", "130"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    const Result sub = RunQvctl({"write", "--help"});
    EXPECT_EQ(sub.exit, 0);
    EXPECT_NE(sub.out.find("AREA"), std::string::npos) << sub.out;
}

// ---- Ports ----

TEST_F(QvctlTest, PortsSaysWhatEachPortIs) {
    StartDevice();
    // Plain text form: each line has the port's COM name, two spaces, then its path in the port
    // folder.
    Result r = RunQvctl({"--port-dir", dir_.path(), "ports"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("COM7  " + dir_.path() + "/com7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("free"), std::string::npos) << r.out;

    // Held by this test (the library's exclusive lock), beside a link to nothing and a plain file.
    const int fd = open(device_->PortPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes flock fail at once instead of blocking if someone else already holds the port.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(symlink("/dev/no-such-tty", (dir_.path() + "/com8").c_str()), 0);
    MakeFile("com9", 10);
    r = RunQvctl({"--port-dir", dir_.path(), "--json", "ports"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["command"], "ports");
    const json& ports = lines[0]["ports"];
    // Three entries are expected: com7 held, com8 a dangling link, com9 a plain file. The indexes
    // below assume they are listed in port-number order.
    ASSERT_EQ(ports.size(), 3u) << r.out;
    // The holder is described by PID and process name, so this expectation depends on the test
    // binary being named qvctl_test.
    const std::string me = "PID " + std::to_string(getpid()) + " (qvctl_test)";
    EXPECT_EQ(ports[0]["state"], "in use");
    EXPECT_EQ(ports[0]["detail"], "in use by " + me);
    EXPECT_EQ(ports[0]["users"][0]["pid"], getpid());
    // For a held port, "target" is the terminal that the com7 link resolves to.
    EXPECT_EQ(ports[0]["target"], device_->SlavePath());
    EXPECT_EQ(ports[1]["state"], "dangling link");
    EXPECT_EQ(ports[2]["state"], "not a terminal");

    // A port held by someone else cannot be opened: exit 3, naming the holder.
    r = RunQvctl(On({"mode"}));
    // The same lock that gives "in use" in the listing makes the open fail, so the command exits
    // 3.
    EXPECT_EQ(r.exit, 3) << r.out;
    EXPECT_NE(r.err.find("in use by " + me), std::string::npos) << r.err;
    close(fd);
}

// Each refused open exits 3, and the message says which reason applies. Port 5 has no entry at
// all, while port 7 exists but the model is unknown.
TEST_F(QvctlTest, ARefusedOpenSaysWhy) {
    StartDevice();
    ASSERT_EQ(symlink("/dev/no-such-tty", (dir_.path() + "/com8").c_str()), 0);
    MakeFile("com9", 10);
    const struct {
        std::string port, model, says;
    } cases[] = {
        {"5", "Z40PRO", "no such port"},
        {"8", "Z40PRO", "no such port (a dangling link)"},
        {"9", "Z40PRO", "not a serial port"},
        {"7", "Z99XXX", "unknown model Z99XXX (models: "},
    };
    for (const auto& c : cases) {
        const Result r =
            RunQvctl({"--port-dir", dir_.path(), "--port", c.port, "--model", c.model, "mode"});
        EXPECT_EQ(r.exit, 3) << c.port;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.port << ": " << r.err;
    }
}

// --device accepts either the com7 link or the terminal it points at, because qvctl maps the path
// back to a port number. A path that no port reaches, a missing path, or --device together with
// --port are usage errors (exit 2).
TEST_F(QvctlTest, DeviceNamesThePortByAnyPathThatReachesIt) {
    StartDevice();
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        {{"--device", dir_.path() + "/com7"}, 0, ""},
        {{"--device", device_->SlavePath()}, 0, ""},
        {{"--device", "/dev/null"}, 2, "no COM port number reaches this device (port numbering: "},
        {{"--device", dir_.path() + "/nothing"}, 2, "No such file"},
        {{"--device", device_->SlavePath(), "--port", "7"}, 2, "excludes"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--port-dir", dir_.path(), "--model", "Z40PRO", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("mode");
        const Result r = RunQvctl(args);
        EXPECT_EQ(r.exit, c.exit) << c.args[1] << r.err;
        if (c.exit == 0) {
            // On success the JSON result reports the port number that the path was resolved to.
            EXPECT_EQ(JsonLines(r.out).back()["port"], kPort);
        }
        // An empty "says" always matches, because find("") returns 0 and not npos; this is how the
        // success cases skip the message check.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(QvctlTest, MissingPortExitsThree) {
    // No device was started, so com7 does not exist. Even then, --json still writes one result
    // line with ok false.
    const Result r = RunQvctl(On({"--json", "info"}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("cannot open COM7"), std::string::npos) << r.err;
    const auto lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["ok"], false);
    EXPECT_EQ(lines[0]["exit"], 3);
    EXPECT_EQ(lines[0]["port"], kPort);
}

// ---- Reading the device ----

TEST_F(QvctlTest, InfoPrintsWhatTheDeviceHoldsAndSwitchesToDownloadMode) {
    // The device starts in normal mode. info reports the mode it found ("normal") and leaves the
    // device in download mode, so the second run reports "download".
    auto cfg = FastConfig(z31sim::Mode::Normal);
    cfg.fw_version = "9.87";
    cfg.db_version = "2031.02.7";
    cfg.voc_version = "4.44";
    cfg.serial_number = "QA0000042";
    StartDevice(cfg);
    Result r = RunQvctl(On({"info"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const char* value : {"9.87", "2031.02.7", "4.44", "Z40P012", "QA0000042", "normal"}) {
        EXPECT_NE(r.out.find(value), std::string::npos) << value << "\n" << r.out;
    }
    EXPECT_EQ(device_->CurrentMode(), z31sim::Mode::Download);

    r = RunQvctl(On({"--json", "info"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    const json& res = lines[0];
    EXPECT_EQ(res["command"], "info");
    EXPECT_EQ(res["ok"], true);
    EXPECT_EQ(res["firmware"], "9.87");
    EXPECT_EQ(res["database"], "2031.02.7");
    EXPECT_EQ(res["voice"], "4.44");
    EXPECT_EQ(res["device_id"], "Z40P012");
    EXPECT_EQ(res["serial_number"], "QA0000042");
    EXPECT_EQ(res["mode"], "download");
}

TEST_F(QvctlTest, ModeDownloadModeAndReset) {
    StartDevice(FastConfig(z31sim::Mode::Normal));
    // If the run printed no JSON, the lambda returns a null value, so the comparisons below fail
    // instead of indexing an empty vector.
    auto mode = [&] {
        const auto lines = JsonLines(RunQvctl(On({"--json", "mode"})).out);
        return lines.empty() ? json() : lines.back()["mode"];
    };
    EXPECT_EQ(mode(), "normal");
    EXPECT_EQ(RunQvctl(On({"download-mode"})).exit, 0);
    EXPECT_EQ(device_->CurrentMode(), z31sim::Mode::Download);
    EXPECT_EQ(mode(), "download");
    EXPECT_EQ(RunQvctl(On({"reset"})).exit, 0);
    EXPECT_EQ(device_->CurrentMode(), z31sim::Mode::Normal);
    EXPECT_EQ(mode(), "normal");
}

TEST_F(QvctlTest, SilentDeviceIsNoDeviceAndTimeOutExitsFour) {
    StartDevice();
    device_->SetSilent(true);
    // A device that never answers is treated like an absent device (exit 3) when detecting the
    // mode.
    Result r = RunQvctl(On({"mode"}));
    EXPECT_EQ(r.exit, 3) << r.out << r.err;
    const auto start = std::chrono::steady_clock::now();
    // With a short --timeout, info exits 4. The 5 s bound checks that the given limit is honoured
    // rather than some longer built-in wait.
    r = RunQvctl(On({"--timeout", "0.3", "--json", "info"}));
    EXPECT_EQ(r.exit, 4) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto lines = JsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["exit"], 4);
}

// ---- Finding ----

TEST_F(QvctlTest, FindReportsTheDeviceOfTheModelOnly) {
    StartDevice();
    // find probes every port in the folder and lists only those whose device matches the model.
    // Here that is port 7 alone.
    Result r = RunQvctl({"--port-dir", dir_.path(), "--json", "find", "Z40PRO"});
    ASSERT_EQ(r.exit, 0) << r.err;
    auto lines = JsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["ports"], json::array({kPort}));

    // Another model's ID code: nothing found.
    r = RunQvctl({"--port-dir", dir_.path(), "--json", "find", "Z31STD"});
    EXPECT_EQ(r.exit, 3) << r.out;

    // --find picks the port for a command.
    r = RunQvctl({"--port-dir", dir_.path(), "--find", "Z40PRO", "--json", "serial", "get"});
    ASSERT_EQ(r.exit, 0) << r.err;
    lines = JsonLines(r.out);
    EXPECT_EQ(lines.back()["port"], kPort);
    EXPECT_EQ(lines.back()["serial_number"], "Z31A0012345");
}

// ---- Erasing and writing ----

TEST_F(QvctlTest, EraseAndWriteDatabaseReportProgress) {
    StartDevice();
    ASSERT_EQ(RunQvctl(On({"erase", "db"})).exit, 0);

    // 200 * 1024 = 204800 bytes, so the image needs many progress steps.
    const std::string file = MakeFile("db.bin", 200 * 1024);
    const Result r = RunQvctl(On({"--json", "write", "db", file}));
    ASSERT_EQ(r.exit, 0) << r.err;
    // stderr is a pipe and not a terminal, so no progress bar beginning with "\r[" may appear.
    EXPECT_EQ(r.err.find("\r["), std::string::npos) << r.err;  // not a terminal: no bar
    EXPECT_EQ(device_->ReceivedImage(z31sim::Area::Database), Slurp(file));
    const auto lines = JsonLines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    long last = -1;
    // Every line except the last must be a progress event whose done count never decreases. The
    // last progress event must reach the full 204800 bytes.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["event"], "progress");
        EXPECT_EQ(lines[i]["stage"], "write-db");
        EXPECT_GE(lines[i]["done"].get<long>(), last);
        last = lines[i]["done"].get<long>();
    }
    EXPECT_EQ(last, 200 * 1024);
    EXPECT_EQ(lines[lines.size() - 2]["total"], 200 * 1024);
    // The final line is the result, reporting the byte count that was written.
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["ok"], true);
    EXPECT_EQ(lines.back()["bytes"], 200 * 1024);
}

TEST_F(QvctlTest, RefusedWriteAndEraseExitOneWithTheDevicesVerdict) {
    StartDevice();
    const std::string file = MakeFile("fw.bin", 8 * 1024);
    // Each refusal the device can give, including none at all, maps to the verdict text shown in
    // the error message and the JSON result.
    const std::pair<z31sim::WriteVerdict, std::string> verdicts[] = {
        {z31sim::WriteVerdict::CheckSumErr, "CheckSumErr"},
        {z31sim::WriteVerdict::IdMismatch, "ID Mismatch"},
        {z31sim::WriteVerdict::None, "no verdict"},
    };
    for (const auto& [verdict, text] : verdicts) {
        device_->SetWriteVerdict(verdict);
        const Result r = RunQvctl(On({"--json", "write", "fw", file}));
        // Exit 1 means the device refused the operation, as opposed to a usage error (2) or a
        // missing device (3).
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("did not accept the fw image " + file + ": " + text),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(JsonLines(r.out).back()["verdict"], text);
    }
    // With erase answers turned off, an erase also ends with exit 1.
    device_->SetEraseAnswers(false);
    Result r = RunQvctl(On({"erase", "voc"}));
    EXPECT_EQ(r.exit, 1) << r.out;
}

TEST_F(QvctlTest, SerialNumberMustBeErasedBeforeItIsSet) {
    StartDevice();
    // While a serial number is stored, set is refused, points the user to "erase serial", and
    // leaves the stored number unchanged.
    Result r = RunQvctl(On({"serial", "set", "NEW123"}));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("erase serial"), std::string::npos) << r.err;
    EXPECT_EQ(device_->StoredSerialNumber(), "Z31A0012345");
    ASSERT_EQ(RunQvctl(On({"erase", "serial"})).exit, 0);
    // After the erase the stored number is empty, and only then does set store the new one.
    EXPECT_EQ(device_->StoredSerialNumber(), "");
    r = RunQvctl(On({"serial", "set", "NEW123"}));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(device_->StoredSerialNumber(), "NEW123");
}

// ---- Quality control and settings ----

TEST_F(QvctlTest, QcViewAndResult) {
    StartDevice();
    device_->SetQcVerdict(z31sim::QcVerdict::Fail);
    // The verdict set on the simulator is reported as lowercase text under the command name "qc
    // result".
    Result r = RunQvctl(On({"--json", "qc", "result"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(JsonLines(r.out).back()["verdict"], "fail");
    EXPECT_EQ(JsonLines(r.out).back()["command"], "qc result");
    r = RunQvctl(On({"qc", "view"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("$GPSRESULT"), std::string::npos) << r.out;
    // Without the end marker, the report that view received counts as incomplete.
    device_->SetQcViewEndMarker(false);  // an incomplete report is a failure
    EXPECT_EQ(RunQvctl(On({"qc", "view"})).exit, 1);
}

TEST_F(QvctlTest, SettingsSetChangesOnlyTheNamedValues) {
    StartDevice();
    Result r = RunQvctl(On({"--json", "settings", "get"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    json res = JsonLines(r.out).back();
    // "speeds" lists only the filled speed slots, so the default empty slot 2 does not appear
    // here.
    EXPECT_EQ(res["speeds"], json::array({80, 100}));
    EXPECT_EQ(res["warning"], 20);
    EXPECT_EQ(res["gmt"], -300);
    EXPECT_EQ(res["clock"], 1);

    // Only the named options change: --speed4 goes to slot 3, --gmt to slot 9, and --clock 12
    // stores 0 in slot 14. Every other slot is written back as it was read.
    r = RunQvctl(On({"settings", "set", "--speed4", "120", "--gmt", "60", "--clock", "12"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    const z31sim::Settings s = device_->StoredSettings();
    EXPECT_EQ(s[0], 80);
    EXPECT_EQ(s[1], 100);
    // Slot 2 was empty (0xFFFF) and must stay empty, not become 0.
    EXPECT_EQ(s[2], 0xFFFF);
    EXPECT_EQ(s[3], 120);
    EXPECT_EQ(s[8], 20);  // warning kept
    EXPECT_EQ(s[9], 60);
    EXPECT_EQ(s[14], 0);
}

TEST_F(QvctlTest, SettingsSetWritesBackEverySlotNotNamedAsItWas) {
    StartDevice();
    // A speed in the last slot behind two empty ones, no summer time value.
    z31sim::Settings held = z31sim::kDefaultSettings;
    held[4] = 120;
    held[10] = 0xFFFF;
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<int, int>> changed;  // slot, word
    } cases[] = {
        {{"--unit", "1"}, {{15, 1}}},
        {{"--speed3", "90", "--warning", "32767"}, {{2, 90}, {8, 0x7FFF}}},
        {{"--speed1", "-1", "--speed5", "32767"}, {{0, 0xFFFF}, {4, 0x7FFF}}},
        {{"--gmt", "-1440", "--summer", "1"}, {{9, 0xFA60}, {10, 1}}},
    };
    // The held settings are restored before each case, so no case depends on the one before it.
    for (const auto& c : cases) {
        device_->SetStoredSettings(held);
        std::vector<std::string> args = {"settings", "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunQvctl(On(args));
        ASSERT_EQ(r.exit, 0) << c.args[0] << r.err;
        z31sim::Settings expected = held;
        // Values are stored as 16-bit words. -1 becomes 0xFFFF, 32767 becomes 0x7FFF, and -1440
        // becomes 65536 - 1440 = 64096 = 0xFA60.
        for (const auto& [slot, word] : c.changed) expected[slot] = word;
        EXPECT_EQ(device_->StoredSettings(), expected) << c.args[0];
    }
    // What `get` shows keeps the slots apart.
    device_->SetStoredSettings(held);
    const json res = JsonLines(RunQvctl(On({"--json", "settings", "get"})).out).back();
    // speed_slots keeps each slot in its position and shows empty ones as null. This distinguishes
    // 120 in slot 4 from a speed in slot 2.
    EXPECT_EQ(res["speed_slots"], json::parse("[80, 100, null, null, 120]"));
}

// Each out-of-range value is a usage error (exit 2). The checks afterwards show that no command
// reached the device and the settings stayed at the defaults.
TEST_F(QvctlTest, SettingsTheDeviceCannotHoldAreRefusedBeforeItIsTouched) {
    StartDevice();
    const struct {
        std::string option, value, says;
    } cases[] = {
        {"--speed1", "40000", "outside -1..32767"},
        {"--speed2", "-2", "outside"},
        {"--warning", "32768", "outside 0..32767"},
        {"--gmt", "-1", "reads it back as \"no value\""},
        {"--gmt", "1441", "outside -1440..1440"},
        {"--unit", "2", ""},
    };
    for (const auto& c : cases) {
        const Result r = RunQvctl(On({"settings", "set", c.option, c.value}));
        EXPECT_EQ(r.exit, 2) << c.option << " " << c.value;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_TRUE(device_->ReceivedCommands().empty());
    EXPECT_EQ(device_->StoredSettings(), z31sim::kDefaultSettings);
}

TEST_F(QvctlTest, DiagnosticsAreShownOnlyWhereAsked) {
    StartDevice();
    // The log lives in the per-test folder and is removed before each case, so a log from an
    // earlier case cannot satisfy a later one.
    const std::string log = dir_.path() + "/qvctl.log";
    // The QC verdict query reports the reply it got ("dump[...]") as a diagnostic.
    const struct {
        std::vector<std::string> flags;
        // Where the "dump[" diagnostic must appear: as text on stderr, as a JSON event on stdout,
        // or as a line in the log file.
        bool on_stderr, as_event, in_log;
    } cases[] = {
        {{}, false, false, false},
        {{"--verbose"}, true, false, false},
        {{"--verbose", "--json"}, false, true, false},
        {{"--log", log}, false, false, true},
    };
    for (const auto& c : cases) {
        std::remove(log.c_str());
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"qc", "result"});
        const Result r = RunQvctl(On(args));
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err.find("dump[") != std::string::npos, c.on_stderr) << r.err;
        bool event = false;
        if (c.as_event) {
            for (const json& e : JsonLines(r.out)) {
                // Only a diagnostic event for port 7 whose text starts with "dump[" counts.
                event = event || (e["event"] == "diagnostic" && e["port"] == kPort &&
                                  e["text"].get<std::string>().find("dump[") == 0);
            }
        }
        EXPECT_EQ(event, c.as_event) << r.out;
        // Log lines carry the COM name before the text. A missing log reads as empty, so this is
        // false without --log.
        EXPECT_EQ(Slurp(log).find(" COM7 dump[") != std::string::npos, c.in_log);
    }
}

// ---- Files: checked before any device is touched, written new ----

TEST_F(QvctlTest, FilesThatAreNotPlainFilesAreRefusedBeforeTheDeviceIsTouched) {
    StartDevice();
    // Opening a FIFO for reading with no writer blocks, so an early refusal is the only way to
    // finish quickly.
    const std::string fifo = dir_.path() + "/image.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_.path() + "/folder.csv").c_str(), 0700), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"write", "db", fifo},
        {"points", "set", fifo},
        {"--log", fifo, "mode"},
        {"points", "get", dir_.path() + "/folder.csv"},  // replacing a folder
        {"points", "get", "/no/such/folder/points.csv"},
    };
    for (const auto& args : cases) {
        const auto start = std::chrono::steady_clock::now();
        // The 5 s bound below shows that each case was refused without blocking on the FIFO or
        // waiting for the device.
        const Result r = RunQvctl(On(args), 10s);
        EXPECT_EQ(r.exit, 2) << args[0] << " " << args[2] << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // No command reached the device in any of the cases.
    EXPECT_TRUE(device_->ReceivedCommands().empty());
}

// ---- User points ----

TEST_F(QvctlTest, PointsGetThenSetRestoresTheDeviceExactlyInBothFormats) {
    auto cfg = FastConfig();
    cfg.user_points = z31sim::SampleUserPoints(100);
    StartDevice(cfg);
    // For each format, the points are read from the device, the device is cleared, and the file is
    // written back. The device must then hold exactly the original 100 points.
    for (const char* name : {"points.gpx", "points.csv"}) {
        const std::string file = dir_.path() + "/" + name;
        Result r = RunQvctl(On({"--json", "points", "get", file}));
        ASSERT_EQ(r.exit, 0) << r.err;
        const json res = JsonLines(r.out).back();
        EXPECT_EQ(res["command"], "points get");
        EXPECT_EQ(res["points"], 100);
        EXPECT_EQ(res["file"], file);

        // Clearing the device first means the final comparison proves the points came from the
        // file.
        device_->SetStoredUserPoints({});
        r = RunQvctl(On({"points", "set", file}));
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("Wrote 100 user points"), std::string::npos) << r.out;
        EXPECT_EQ(device_->StoredUserPoints(), z31sim::SampleUserPoints(100)) << name;
    }
    // The GPX file places the points where the device has them, in the form GPX 1.1 fixes.
    const std::string gpx = Slurp(dir_.path() + "/points.gpx");
    EXPECT_NE(gpx.find("<wpt lat=\"48.13720\" lon=\"11.57560\">"), std::string::npos) << gpx;
    // xmllint exits 0 only when the file validates against the GPX schema given at build time.
    const std::string check = std::string("xmllint --noout --schema ") + GPX_SCHEMA + " '" +
                              dir_.path() + "/points.gpx' > /dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(QvctlTest, PointsGetCreatesItsFileNewAndNeverWritesThroughALink) {
    auto cfg = FastConfig();
    cfg.user_points = z31sim::SampleUserPoints(2);
    StartDevice(cfg);
    // victim stands for an unrelated file that must not be overwritten.
    const std::string victim = MakeFile("victim", 10), file = dir_.path() + "/out.gpx";
    const std::string before = Slurp(victim);
    // Links planted at likely names for a temporary file all point at the victim. An output that
    // followed any of them would change its contents.
    for (const char* planted : {"/out.gpx.part", "/out.gpx.tmp", "/.out.gpx.part"}) {
        ASSERT_EQ(symlink(victim.c_str(), (dir_.path() + planted).c_str()), 0);
    }
    const Result r = RunQvctl(On({"points", "get", file}));
    ASSERT_EQ(r.exit, 0) << r.err;
    // The victim is unchanged and the new file holds waypoints, so the output was created as a new
    // file.
    EXPECT_EQ(Slurp(victim), before);
    EXPECT_NE(Slurp(file).find("<wpt"), std::string::npos);
}

TEST_F(QvctlTest, PointsSetOfNoPointOrMoreThanAReadBringsBackNeedsToBeAskedFor) {
    auto cfg = FastConfig();
    cfg.user_points = z31sim::SampleUserPoints(5);
    StartDevice(cfg);
    // Every case writes copies of this one point, so only the count differs between them.
    UserPointEntry point{};
    point.w0Bits0to3 = 1;
    const struct {
        size_t points;
        std::vector<std::string> flags;
        int exit;
        size_t stored;  // on the device afterwards
        std::string says;
    } cases[] = {
        {0, {}, 2, 5, "holds no point"},
        {325, {}, 2, 5, "325 points, more than the 324 a read can bring back"},
        {324, {}, 0, 324, ""},
        {325, {"--force"}, 0, 325, "could then no longer be backed up"},
        {0, {"--allow-empty"}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const std::string file = dir_.path() + "/points.csv";
        // Each case rewrites the same file from scratch, so an earlier case cannot leave points
        // behind.
        std::ofstream(file, std::ios::trunc)
            << qvpoints::WriteCsv(std::vector<UserPointEntry>(c.points, point));
        std::vector<std::string> args = {"points", "set", file};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const Result r = RunQvctl(On(args));
        EXPECT_EQ(r.exit, c.exit) << c.points << r.err;
        EXPECT_EQ(device_->StoredUserPoints().size(), c.stored) << c.points;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(QvctlTest, FaultyPointsFileIsRefusedAndTheDeviceKeepsItsPoints) {
    auto cfg = FastConfig();
    cfg.user_points = z31sim::SampleUserPoints(3);
    StartDevice(cfg);
    const std::string file = dir_.path() + "/points.csv";
    ASSERT_EQ(RunQvctl(On({"points", "get", file})).exit, 0);
    std::string csv = Slurp(file);
    // Line 3 (the second point) gets a direction that no 16 bits hold.
    const size_t line3 = csv.find('\n', csv.find('\n') + 1) + 1;
    // Skipping three commas from that line start gives the start of the fourth field, the
    // direction.
    const size_t dir = csv.find(',', csv.find(',', csv.find(',', line3) + 1) + 1) + 1;
    // The field is replaced up to its next comma. 70000 is larger than 65535, the largest 16-bit
    // value.
    csv.replace(dir, csv.find(',', dir) - dir, "70000");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << csv;

    // The device gets 7 points that differ from the file's 3, so an unchanged device shows that
    // nothing was written.
    device_->SetStoredUserPoints(z31sim::SampleUserPoints(7));
    const Result r = RunQvctl(On({"--json", "points", "set", file}));
    EXPECT_EQ(r.exit, 2);
    // The error names the file, the line number and the field, and the run ends with exit 2 before
    // the device is touched.
    EXPECT_NE(r.err.find(file + ":3: direction 70000 is outside"), std::string::npos) << r.err;
    EXPECT_EQ(JsonLines(r.out).back()["exit"], 2);
    EXPECT_EQ(device_->StoredUserPoints(), z31sim::SampleUserPoints(7));

    // A name that is neither .gpx nor .csv is a usage error before anything runs.
    EXPECT_EQ(RunQvctl(On({"points", "get", dir_.path() + "/points.xls"})).exit, 2);
    // A failed read leaves an existing file as it was.
    device_->SetUserPointReplyCut(true);
    const std::string before = Slurp(file);
    EXPECT_EQ(RunQvctl(On({"points", "get", file})).exit, 1);
    EXPECT_EQ(Slurp(file), before);
}

// ---- Interruption ----

TEST_F(QvctlTest, InterruptDuringWriteClosesThePortAndExits130) {
    StartDevice(FastConfig(), /*paced=*/true);
    const std::string file = MakeFile("big.bin", 3 * 1024 * 1024);  // ~270 s at 115200 baud
    // The child runs in the background so the test can send it a signal mid-transfer.
    Child child(On({"--json", "write", "db", file}));
    // Wait until the image is on its way.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for the first progress event, then a little longer so the signal arrives
    // during the transfer and not during setup.
    while (child.OutSoFar().find("\"progress\"") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    // After SIGINT, qvctl must finish within 2 s and exit 130, which is 128 plus SIGINT's number
    // 2. It must also still end with a JSON line reporting that exit.
    child.Signal(SIGINT);
    const Result r = child.Wait(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.exit, 130) << r.err;
    const auto lines = JsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["exit"], 130);
    // The device received less than the full image, so the transfer was really cut short.
    EXPECT_LT(device_->ReceivedImage(z31sim::Area::Database).size(), 3u * 1024 * 1024);

    // The port is free again. The device may still be waiting for the end of the cut stream.
    std::this_thread::sleep_for(700ms);
    const Result again = RunQvctl(On({"mode"}));
    // A new command can open the port and get an answer, so the interrupted run released it.
    EXPECT_EQ(again.exit, 0) << again.err;
}

}  // namespace
