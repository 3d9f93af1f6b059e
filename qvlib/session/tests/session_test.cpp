// Ports, sessions and the request flow, through the exported functions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qvlib/commands/get_version.h"
#include "qvlib/session/device_table.h"
#include "qvlib/session/qvlib.h"
#include "qvlib/session/tests/scripted_device.h"

namespace {

constexpr char kModel[] = "Z40PRO";  // NMEA and command rates equal: no baud switching
// A full reply to rvfw: the OK! mark, the version text that GetVersionResult later returns as
// 1.2.3, and the prompt.
constexpr char kOk[] = "\r\nOK!\r\n$1.2.3\r\nQV>>";

class SessionTest : public ::testing::Test {
protected:
    // Closing every valid port leaves no session for the next test; CloseDevice on a port without
    // one just returns 0.
    void TearDown() override {
        for (int port = 1; port <= 256; ++port) CloseDevice(port);
    }
    // The scripted line sits on port 7, the port the fixture's tests open.
    ScriptedDevice device{7};
};

// Runs the test body with the process in a fresh temporary folder.
class InTempDir {
public:
    // The working folder is switched because the tests write model.txt into it for OpenDevice to
    // read; the old folder is saved first so the destructor can go back.
    InTempDir() : old_(std::filesystem::current_path()) {
        char dir[] = "/tmp/qvcwd-XXXXXX";
        dir_ = mkdtemp(dir);
        std::filesystem::current_path(dir_);
    }
    ~InTempDir() {
        // Leaves the folder before removing it, so the process is not left inside a deleted
        // directory.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }

private:
    std::filesystem::path old_;
    std::string dir_;
};

}  // namespace

TEST(Ports, ValidNumbersAreOneTo256) {
    EXPECT_EQ(IsPortValid(0), 0);
    EXPECT_EQ(IsPortValid(257), 0);
    EXPECT_EQ(IsPortValid(-1), 0);
    EXPECT_EQ(IsPortValid(1), 1);
    EXPECT_EQ(IsPortValid(256), 1);
}

// Invalid numbers and valid but unopened ports alike answer 0, and the version text is null rather
// than empty when there is no session.
TEST(Ports, ExportsWithoutSessionRefuseOrReportNothing) {
    for (int port : {-5, 0, 3, 256, 257}) {
        EXPECT_EQ(IsDeviceOpened(port), 0);
        EXPECT_EQ(CloseDevice(port), 0);
        EXPECT_EQ(GetQueryState(port), 0);
        EXPECT_EQ(GetQueryResult(port), 0);
        EXPECT_EQ(GetQueryProgressMax(port), 0);
        EXPECT_EQ(ReqGetFWVersion(port), 0);
        EXPECT_EQ(GetVersionResult(port), nullptr);
    }
}

TEST_F(SessionTest, OpenGivesAnIdleSessionAndCloseWorksOnce) {
    // Port 0 is outside the valid range and is refused.
    EXPECT_EQ(OpenDevice(kModel, 0), 0);
    ASSERT_EQ(OpenDevice(kModel, 7), 1);
    EXPECT_EQ(IsDeviceOpened(7), 1);
    EXPECT_EQ(GetQueryState(7), 0);
    EXPECT_EQ(GetQueryResult(7), 0);
    EXPECT_EQ(GetQueryProgressMin(7), 0);
    EXPECT_EQ(GetQueryProgressMax(7), 0);
    EXPECT_EQ(GetQueryProgressPos(7), 0);
    ASSERT_NE(GetVersionResult(7), nullptr);
    // An open session's version text is an empty string, unlike the null given for a port without
    // a session.
    EXPECT_STREQ(GetVersionResult(7), "");
    EXPECT_EQ(CloseDevice(7), 1);
    EXPECT_EQ(CloseDevice(7), 0);
    EXPECT_EQ(IsDeviceOpened(7), 0);
}

TEST_F(SessionTest, OpenRefusesUnknownModelsMissingPortsAndAnOpenPort) {
    EXPECT_EQ(OpenDevice("z40pro", 7), 0);  // letter case differs
    EXPECT_EQ(OpenDevice(nullptr, 7), 0);
    EXPECT_EQ(OpenDevice(kModel, 8), 0);  // no device there
    EXPECT_EQ(IsDeviceOpened(8), 0);
    ASSERT_EQ(OpenDevice(kModel, 7), 1);
    EXPECT_EQ(OpenDevice(kModel, 7), 0);
    // The first session still works.
    device.Answer("rvfw\r", kOk);
    ASSERT_EQ(ReqGetFWVersion(7), 1);
    ASSERT_TRUE(WaitUntilDone(GetQueryState, 7));
    EXPECT_EQ(GetQueryResult(7), 1);
}

// A model.txt that parses to no rows does not fall back to the built-in table: even Z40PRO is
// refused until the file has a usable row.
TEST_F(SessionTest, ModelFileWithoutUsableRowsMakesEveryOpenFail) {
    InTempDir here;
    std::ofstream("model.txt") << "only,three,fields\n";
    EXPECT_EQ(OpenDevice(kModel, 7), 0);
    std::ofstream("model.txt") << "MINE,ID,115200,115200\n";
    EXPECT_EQ(OpenDevice("MINE", 7), 1);
}

TEST_F(SessionTest, AFailedOpenTellsWhyAndASuccessClearsIt) {
    InTempDir here;
    const std::string ports = device.line().dir();
    std::ofstream(ports + "/com9") << "not a terminal";
    ASSERT_EQ(mkfifo((ports + "/com10").c_str(), 0600), 0);
    struct Case {
        const char* model;
        int port;
        int error;
    };
    // The cases run in order and build on each other: the sixth opens port 7, so the seventh finds
    // it already open. A null model gives -2, a success or the invalid port 0 reports 0, and com9,
    // a regular file, and com10, a FIFO, both count as not a port.
    for (const Case& c : {Case{"z40pro", 7, QV_OPEN_UNKNOWN_MODEL}, Case{nullptr, 7, -2},
                          Case{kModel, 8, QV_OPEN_NO_DEVICE}, Case{kModel, 9, QV_OPEN_NOT_A_PORT},
                          Case{kModel, 10, QV_OPEN_NOT_A_PORT}, Case{kModel, 7, 0},
                          Case{kModel, 7, QV_OPEN_ALREADY_OPEN}, Case{kModel, 0, 0}}) {
        OpenDevice(c.model, c.port);
        EXPECT_EQ(GetOpenDeviceError(c.port), c.error)
            << c.port << " " << (c.model != nullptr ? c.model : "null");
    }
    EXPECT_EQ(IsDeviceOpened(7), 1);                      // the refused second open left it alone
    EXPECT_EQ(GetOpenDeviceError(8), QV_OPEN_NO_DEVICE);  // each port keeps its own
    EXPECT_EQ(GetOpenDeviceError(257), 0);
    CloseDevice(7);
    {
        // While this handle holds the port the open is denied; leaving the block closes it.
        serial::CSerial other;  // another program holds the port
        ASSERT_EQ(other.Open(device.line().path().c_str()), 0);
        EXPECT_EQ(OpenDevice(kModel, 7), 0);
        EXPECT_EQ(GetOpenDeviceError(7), QV_OPEN_DENIED);
    }
    // "model.txt" without a usable row, or that is no regular file, is told from an unknown model.
    std::ofstream("model.txt") << "only,three,fields\n";
    EXPECT_EQ(OpenDevice(kModel, 7), 0);
    EXPECT_EQ(GetOpenDeviceError(7), QV_OPEN_BAD_MODEL_FILE);
    std::filesystem::remove("model.txt");
    // A folder named model.txt is reported the same way as a file without usable rows.
    std::filesystem::create_directory("model.txt");
    EXPECT_EQ(OpenDevice(kModel, 7), 0);
    EXPECT_EQ(GetOpenDeviceError(7), QV_OPEN_BAD_MODEL_FILE);
}

TEST_F(SessionTest, ModelNamesComeFromTheModelFileOrTheBuiltInTable) {
    InTempDir here;
    // Collects names until GetModelName returns a negative value, which marks the first index past
    // the table.
    auto names = [] {
        std::vector<std::string> all;
        char name[8];
        for (int i = 0; GetModelName(i, name, sizeof name) >= 0; ++i) all.push_back(name);
        return all;
    };
    const auto built_in = names();
    ASSERT_EQ(built_in.size(), 12u);
    EXPECT_EQ(built_in[5], "Z31STD");
    std::ofstream("model.txt") << "MINE,ID,115200,115200\nA-LONGER-NAME,ID2,4800,115200\n";
    // Names longer than the buffer are cut to its size.
    EXPECT_EQ(names(), (std::vector<std::string>{"MINE", "A-LONGE"}));
    char name[32];
    // The return value is the full name length, 13, whatever the buffer; the eight-byte buffer
    // above held seven characters plus the terminator, hence A-LONGE.
    EXPECT_EQ(GetModelName(1, name, sizeof name), 13);
    EXPECT_STREQ(name, "A-LONGER-NAME");
    // An index past the end, a negative index, a null buffer or a zero size each give -1.
    EXPECT_EQ(GetModelName(2, name, sizeof name), -1);
    EXPECT_EQ(GetModelName(-1, name, sizeof name), -1);
    EXPECT_EQ(GetModelName(0, nullptr, 8), -1);
    EXPECT_EQ(GetModelName(0, name, 0), -1);
}

TEST_F(SessionTest, PortNamesFollowThePortFolderOrTheFixedNumbering) {
    char name[64];
    const char* dir = std::getenv("QVLIB_PORT_DIR");
    const std::string saved = dir != nullptr ? dir : "";
    // With the port folder set, port n is named <folder>/com<n>: 256 gives /tmp/ports/com256, 17
    // characters.
    setenv("QVLIB_PORT_DIR", "/tmp/ports", 1);
    EXPECT_EQ(GetPortName(256, name, sizeof name), 17);
    EXPECT_STREQ(name, "/tmp/ports/com256");
    unsetenv("QVLIB_PORT_DIR");
    // Without the variable, numbers map onto fixed device names; 97 lies past them and gives -1
    // below.
    const std::vector<std::pair<int, const char*>> fixed = {
        {1, "/dev/ttyS0"}, {33, "/dev/ttyUSB0"}, {96, "/dev/ttyACM31"}};
    for (const auto& [port, path] : fixed) {
        EXPECT_EQ(GetPortName(port, name, sizeof name), static_cast<int>(std::strlen(path)));
        EXPECT_STREQ(name, path);
    }
    // Port 34 is /dev/ttyUSB1, 12 characters; a five-byte buffer keeps /dev and its terminator.
    EXPECT_EQ(GetPortName(34, name, 5), 12);  // cut to the buffer, full length returned
    EXPECT_STREQ(name, "/dev");
    for (int port : {0, 97, 257}) EXPECT_EQ(GetPortName(port, name, sizeof name), -1) << port;
    EXPECT_EQ(GetPortName(1, nullptr, 8), -1);
    // Restores the caller's setting; an empty saved value leaves the variable unset.
    if (!saved.empty()) setenv("QVLIB_PORT_DIR", saved.c_str(), 1);
}

TEST_F(SessionTest, RequestRunsUntilDoneAndReportsMeanwhile) {
    // The 300 ms answer delay keeps the request running long enough to see state 1 and a refused
    // second request.
    device.Answer("rvfw\r", kOk, 300);
    ASSERT_EQ(OpenDevice(kModel, 7), 1);
    ASSERT_EQ(ReqGetFWVersion(7), 1);
    EXPECT_EQ(GetQueryState(7), 1);
    EXPECT_EQ(GetQueryResult(7), 0);
    // A second request while the first runs is refused and does not disturb it.
    EXPECT_EQ(ReqGetDBVersion(7), 0);
    ASSERT_TRUE(WaitUntilDone(GetQueryState, 7));
    EXPECT_EQ(GetQueryResult(7), 1);
    EXPECT_STREQ(GetVersionResult(7), "1.2.3");
    EXPECT_EQ(device.Received(), std::vector<std::string>{"rvfw\r"});
}

TEST_F(SessionTest, TwoRequestsInSequenceLeaveTheSecondResult) {
    device.Answer("rvfw\r", kOk);
    ASSERT_EQ(OpenDevice(kModel, 7), 1);
    ASSERT_EQ(ReqGetFWVersion(7), 1);
    ASSERT_TRUE(WaitUntilDone(GetQueryState, 7));
    EXPECT_EQ(GetQueryResult(7), 1);
    // With no answer scripted, the second request runs to its time-out; its result reads 0 while
    // it runs and 2 once it has failed.
    ASSERT_EQ(ReqGetDBVersion(7), 1);  // no answer scripted: fails after its time-out
    EXPECT_EQ(GetQueryResult(7), 0);
    ASSERT_TRUE(WaitUntilDone(GetQueryState, 7));
    EXPECT_EQ(GetQueryResult(7), 2);
    EXPECT_STREQ(GetVersionResult(7), "1.2.3");  // the earlier value stays
}

TEST_F(SessionTest, CloseUnderARunningCommandMakesItsReadFail) {
    ASSERT_EQ(OpenDevice(kModel, 7), 1);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ReqGetSerialNumber(7), 1);                          // the device never answers
    // The 150 ms pause puts the close inside the read's wait, so the read must end through the
    // port going away; stdout is captured to see which way it ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // inside the read's wait
    EXPECT_EQ(CloseDevice(7), 1);
    std::string diagnostics = ::testing::internal::GetCapturedStdout();
    // The read ended because the port went away, not because its time-out ran out.
    EXPECT_EQ(diagnostics.find("Timeout"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("[CSerialPort::Read] Error"), std::string::npos) << diagnostics;
    EXPECT_EQ(IsDeviceOpened(7), 0);
    EXPECT_EQ(GetVersionResult(7), nullptr);
    // The port is free again.
    EXPECT_EQ(OpenDevice(kModel, 7), 1);
}

namespace {

// Counts its live instances in a static atomic so the test can see when the session destroys a
// command; Execute just returns the result it was built with.
class CountingCommand : public qv::CCommand {
public:
    explicit CountingCommand(CSerialPort* p, qv::CProgressInfo* g, const qv::ModelInfo* m,
                             int result)
        : CCommand(p, g, m), result_(result) {
        ++alive;
    }
    ~CountingCommand() override { --alive; }
    int Execute() override { return result_; }
    static inline std::atomic<int> alive{0};

private:
    int result_;
};

}  // namespace

TEST_F(SessionTest, AHandOverDestroysTheFinishedCommandOnly) {
    qv::DeviceTable table;
    ASSERT_TRUE(table.Open(kModel, 7));
    qv::CQv* session = table.Find(7);
    ASSERT_TRUE(session->PostCommand(session->MakeCommand<CountingCommand>(1)));
    // Polls for state 2 in 1 ms steps, giving up after 2000 of them.
    for (int i = 0; i < 2000 && session->GetQueryState() != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(session->GetQueryResult(), 1);
    EXPECT_EQ(CountingCommand::alive, 1);  // kept after it ran
    ASSERT_TRUE(session->PostCommand(session->MakeCommand<CountingCommand>(2)));
    for (int i = 0; i < 2000 && session->GetQueryState() != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(session->GetQueryResult(), 2);
    EXPECT_EQ(CountingCommand::alive, 1);  // the first one went at the second hand-over
    table.Close(7);
    // Closing the port destroys the last command as well.
    EXPECT_EQ(CountingCommand::alive, 0);
}

TEST(DeviceTableLifetime, DestroyingTheTableClosesEveryOpenPort) {
    ScriptedDevice a(21), b(22);
    // Port 21 resolves under a's folder; the variable is switched to b's before port 22 opens, so
    // each session finds its own line.
    setenv("QVLIB_PORT_DIR", a.line().dir().c_str(), 1);
    {
        qv::DeviceTable table;
        ASSERT_TRUE(table.Open(kModel, 21));
        ::testing::internal::CaptureStdout();
        qv::CQv* session = table.Find(21);
        // A version request that nothing answers, still running when the table is destroyed.
        ASSERT_TRUE(session->PostCommand(session->MakeCommand<qv::CGetVersion>(
            session->VersionText(), qv::kTextSize, "rvfw\r")));
        setenv("QVLIB_PORT_DIR", b.line().dir().c_str(), 1);
        ASSERT_TRUE(table.Open(kModel, 22));
    }  // unload: both sessions stop, the running command ends
    ::testing::internal::GetCapturedStdout();
    // Both lines open again afterwards, so destroying the table released each port, including the
    // one whose command was still running.
    serial::CSerial check;
    EXPECT_EQ(check.Open(b.line().path().c_str()), 0);
    check.Close();
    EXPECT_EQ(check.Open(a.line().path().c_str()), 0);
}
