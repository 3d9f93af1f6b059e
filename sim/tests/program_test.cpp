// The z31sim program as a test harness or a developer starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim/tests/host_port.h"
#include "sim/z31sim.h"

// Declared so that posix_spawn can hand the test's own environment on to the child.
extern char** environ;

namespace z31sim {
namespace {

using namespace std::chrono_literals;

// A z31sim child process with its stdin, stdout and stderr piped to us.
class Program {
public:
    // Puts the program path in front of the arguments as argv[0]. argv holds pointers into the
    // strings of `args`, so `args` must stay alive and unchanged until posix_spawn has run. If a
    // pipe cannot be made, the object keeps pid -1 and descriptors of -1, so Tell and the reads
    // fail at once.
    explicit Program(std::vector<std::string> args) {
        args.insert(args.begin(), Z31SIM_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // In each pair, [0] is the read end and [1] the write end. The child reads `in` and writes
        // `out` and `err`.
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 places on 0,
        // 1 and 2, since dup2 clears close-on-exec on the new descriptor. Without it the child
        // would also hold the write end of its own stdin pipe.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // On failure pid_ is reset to -1, so the destructor neither kills nor waits on a process
        // that never started.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends so that, once the child exits, reads on out_ and err_
        // see end of file instead of waiting out their timeout.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    // SIGKILL followed by waitpid ends and reaps a child that is still running. Wait clears pid_
    // once the child has been reaped, so nothing is killed twice.
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(in_);
        close(out_);
        close(err_);
    }

    // One command line on the child's standard input.
    bool Tell(const std::string& line) {
        // The child reads its commands a line at a time, so each one is sent with a newline.
        const std::string text = line + "\n";
        // A short write counts as a failure, the same as an error.
        return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Reads the child's stdout up to and including the next newline, or gives up after `timeout`;
    // what a read brings beyond the line is kept for the next call.
    std::string ReadLine(std::chrono::milliseconds timeout) {
        // Bytes left over from the previous call are read first, and std::exchange empties
        // out_left_ so they are not used twice. If no newline arrives before the timeout, the
        // partial text comes back and nothing is kept.
        std::string got = Read(out_, std::exchange(out_left_, {}), "\n", timeout);
        if (const std::size_t end = got.find('\n'); end != std::string::npos) {
            out_left_ = got.substr(end + 1);
            got.resize(end + 1);
        }
        return got;
    }
    // An empty `until` reads until end of file or the timeout. The child's end of the pipe is
    // closed here, so the read returns as soon as the child exits.
    std::string ReadAllErr(std::chrono::milliseconds timeout) {
        return Read(err_, {}, "", timeout);
    }
    // Includes whatever ReadLine kept over, so no stdout byte is lost between the two calls.
    std::string ReadAllOut(std::chrono::milliseconds timeout) {
        return Read(out_, std::exchange(out_left_, {}), "", timeout);
    }

    // Waits for the child to end; returns its exit code, or -1 if it does not end in time.
    int Wait(std::chrono::milliseconds timeout) {
        int status = 0;
        const bool ended =
            testing::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) return -1;
        // The child is reaped, so the destructor must not signal this pid again.
        pid_ = -1;
        // A child ended by a signal is reported as 128 plus the signal number, as a shell does.
        // For example, SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Signal(int sig) { kill(pid_, sig); }

private:
    // Appends to `got` what `fd` brings until `until` is in it (never, when empty) or `timeout`.
    static std::string Read(int fd, std::string got, std::string_view until,
                            std::chrono::milliseconds timeout) {
        // One deadline for the whole call, so several polls together still keep to a single
        // `timeout`.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (until.empty() || got.find(until) == std::string::npos) {
            // Rounding up turns, say, 0.4 ms left into 1 ms, so the loop does not stop while time
            // remains.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // poll returning 0 (timed out) or -1 (error, including an interrupted call) ends the
            // read with what has been gathered.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            // A read of 0 is end of file: every write end of the pipe is closed.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // -1 until a spawn succeeds and again after Wait reaps the child. The destructor acts only on
    // a positive value.
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_left_;  // read from stdout beyond the last line ReadLine returned
};

// Each test gets its own PortDir. Its path goes to --port-dir, and the links the program announces
// appear under it.
class ProgramTest : public ::testing::Test {
protected:
    PortDir dir_;
};

TEST_F(ProgramTest, ServesUntilTerminatedThenRemovesItsLink) {
    // --port=3 names the link com3 under the port directory. --fw sets what rvfw answers.
    Program sim({"--port-dir", dir_.path(), "--port=3", "--mode", "download", "--fw", "9.8"});
    const std::string link = dir_.path() + "/com3";
    // The first stdout line announces the link, and the link can be opened once it has been
    // printed.
    EXPECT_EQ(sim.ReadLine(10s), "z31sim: device on " + link + "\n");
    testing::HostPort host;
    ASSERT_EQ(host.Open(link, 115200), "");
    ASSERT_TRUE(host.Write("rvfw\r"));
    // rvfw is answered with the --fw value, framed by the OK! line and the QV>> prompt.
    EXPECT_EQ(host.ReadUntil("QV>>", 3s), "\r\nOK!\r\n$9.8\r\nQV>>");
    sim.Signal(SIGTERM);
    // SIGTERM is a normal way to stop, so the exit code is 0.
    EXPECT_EQ(sim.Wait(10s), 0);
    struct stat st {};
    // lstat does not follow the link, so this checks that the link itself is gone and not just
    // that its target is.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST_F(ProgramTest, BadOptionsGiveUsageAndExitCode2) {
    // Covers unknown options, malformed or out-of-range values, a missing value, a stray word and
    // a bare --silent. Each one must give the usage text on stderr and exit code 2.
    const std::vector<std::vector<std::string>> bad = {
        {"--port-dir", dir_.path(), "--bogus", "1"},
        {"--port-dir", dir_.path(), "--port", "x1"},
        {"--port-dir", dir_.path(), "--mode", "fast"},
        {"--port-dir", dir_.path(), "--nmea-baud", "1234"},
        {"--port-dir", dir_.path(), "--port"},
        {"--port-dir", dir_.path(), "stray"},
        {"--port-dir", dir_.path(), "--verdict", "maybe"},
        {"--port-dir", dir_.path(), "--pacing", "yes"},
        {"--port-dir", dir_.path(), "--split-reply", "2"},
        {"--port-dir", dir_.path(), "--reply-delay", "-5"},
        {"--port-dir", dir_.path(), "--settings-line", "82"},
        {"--port-dir", dir_.path(), "--points", "-1"},
        {"--port-dir", dir_.path(), "--settings", "1,2,3"},
        {"--port-dir", dir_.path(), "--settings", "1,2,3,4,5,6,7,8,9,A,B,C,D,E,F,10000"},
        {"--port-dir", dir_.path(), "--ports", "5-3"},
        {"--port-dir", dir_.path(), "--ports", "3,,4"},
        {"--port-dir", dir_.path(), "--on", "x", "--silent", "on"},
        {"--port-dir", dir_.path(), "--port", "0"},
        {"--port-dir", dir_.path(), "--port", "0x10"},
        {"--port-dir", dir_.path(), "--nmea-period", "0"},
        {"--port-dir", dir_.path(), "--points", "10000"},
        {"--port-dir", dir_.path(), "--invalid-points", "10000"},
        {"--port-dir", dir_.path(), "--split-reply", "0,5"},
        {"--port-dir", dir_.path(), "--plugged", "maybe"},
        {"--port-dir", dir_.path(), "--silent"},
    };
    for (const auto& args : bad) {
        Program sim(args);
        // args[2] is the first word after the port directory, which names the failing case in the
        // test output.
        EXPECT_NE(sim.ReadAllErr(10s).find("usage: z31sim"), std::string::npos) << args[2];
        EXPECT_EQ(sim.Wait(10s), 2) << args[2];
    }
}

TEST_F(ProgramTest, ValuesAreReadAsTheyWereWhateverTheirSpelling) {
    // The spelling cases are decimal with a leading zero, repeats, --ports over --port, an empty
    // "=" value, and a value that looks like an option. The number is the port whose link must be
    // announced.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"--port", "010"}, 10},                 // decimal, not octal
        {{"--port=3", "--port", "4"}, 4},        // the last one given
        {{"--port", "9", "--ports", "5"}, 5},    // --ports over --port
        {{"--fw=", "--port", "6"}, 6},           // an empty value, not the next option
        {{"--id", "--port", "--port", "7"}, 7},  // a value, whatever it looks like
    };
    for (const auto& [args, port] : cases) {
        std::vector<std::string> all = {"--port-dir", dir_.path()};
        all.insert(all.end(), args.begin(), args.end());
        Program sim(all);
        // The announced link shows which port the program settled on. args[1] labels the case.
        EXPECT_EQ(sim.ReadLine(10s),
                  "z31sim: device on " + dir_.path() + "/com" + std::to_string(port) + "\n")
            << args[1];
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(10s), 0) << args[1];
    }
}

TEST_F(ProgramTest, HelpListsEveryKnob) {
    // No port directory is given, because --help only prints and exits.
    Program sim({"--help"});
    // Read to end of file, which comes when the program exits after printing.
    const std::string all = sim.ReadAllOut(10s);
    EXPECT_EQ(sim.Wait(10s), 0);
    // The trailing spaces in "--verdict " and "--settings " keep them from matching inside
    // "--verdict-during-stream" and "--settings-line".
    for (const char* knob :
         {"--pacing", "--erase-answer", "--verdict ", "--verdict-during-stream", "--quit-ignored",
          "--qc-verdict", "--qc-short", "--qc-end", "--silent", "--nul-in-replies", "--reply-delay",
          "--split-reply", "--read-completed", "--settings-line", "--invalid-points",
          "--points-cut", "--write-answer", "--points", "--settings "}) {
        EXPECT_NE(all.find(knob), std::string::npos) << knob;
    }
}

TEST_F(ProgramTest, KnobsGivenOnTheCommandLineApply) {
    // An empty --serial makes rsmt answer "$" with nothing after it. With --erase-answer off a
    // confirmed erase gets no reply. --verdict=id makes every image write end in ID Mismatch.
    Program sim({"--port-dir", dir_.path(), "--mode", "download", "--serial=", "--pacing", "off",
                 "--verdict=id", "--erase-answer", "off"});
    const std::string link = dir_.path() + "/com1";
    ASSERT_EQ(sim.ReadLine(10s), "z31sim: device on " + link + "\n");
    testing::HostPort host;
    ASSERT_EQ(host.Open(link, 115200), "");
    ASSERT_TRUE(host.Write("rsmt\r"));
    EXPECT_EQ(host.ReadUntil("QV>>", 3s), "\r\nOK!\r\n$\r\nQV>>");
    ASSERT_TRUE(host.Write("ef\r"));
    ASSERT_TRUE(host.ReadUntil("(y/n)", 3s).ends_with("(y/n)"));
    ASSERT_TRUE(host.Write("y"));
    // The erase was confirmed, yet nothing comes back within 300 ms.
    EXPECT_EQ(host.ReadFor(300ms), "");
    ASSERT_TRUE(host.Write("wb\r"));
    ASSERT_TRUE(host.ReadUntil("(y/n)", 3s).ends_with("(y/n)"));
    ASSERT_TRUE(host.Write("y"));
    // Only the verdict is checked, so any 20000 bytes of image will do.
    ASSERT_TRUE(host.WriteAll(std::string(20000, 'x'), 3s));
    EXPECT_NE(host.ReadUntil("QV>>", 5s).find("ID Mismatch*"), std::string::npos);
}

TEST_F(ProgramTest, StoresAndTheirKnobsFromTheCommandLine) {
    // The hex words are mixed case on input. --settings-line=81 pads the settings line by one
    // space, --read-completed off drops Completed!, and --points-cut on stops after the last
    // record.
    Program sim({"--port-dir", dir_.path(), "--mode", "download", "--pacing", "off", "--settings",
                 "1,2,3,4,5,6,7,8,9,a,B,c,D,e,F,ffff", "--points", "3", "--settings-line=81",
                 "--read-completed", "off", "--points-cut", "on", "--invalid-points", "1"});
    const std::string link = dir_.path() + "/com1";
    ASSERT_EQ(sim.ReadLine(10s), "z31sim: device on " + link + "\n");
    testing::HostPort host;
    ASSERT_EQ(host.Open(link, 115200), "");
    ASSERT_TRUE(host.Write("ra\r"));
    ASSERT_TRUE(host.Write("y"));
    // Each word is printed as four uppercase digits. The two spaces before CRLF come from the
    // 81-character line, and no Completed! follows $9999*.
    EXPECT_NE(host.ReadUntil("QV>>", 3s)
                  .find("$0000*0001 0002 0003 0004 0005 0006 0007 0008 "
                        "0009 000A 000B 000C 000D 000E 000F FFFF  \r\n"
                        "$9999*\r\nQV>>"),
              std::string::npos);
    ASSERT_TRUE(host.Write("ru\r"));
    ASSERT_TRUE(host.Write("y"));
    // The stream has no end marker with points-cut, so it is read for a fixed time instead.
    const std::string points = host.ReadFor(500ms);
    // Records run from $0000* to $0003*: four lines for three stored points plus one invalid one.
    // No $9999* follows because of --points-cut.
    EXPECT_NE(points.find("$0003*"), std::string::npos) << points;  // 3 stored, 1 thrown away
    EXPECT_EQ(points.find("$0004*"), std::string::npos) << points;
    EXPECT_EQ(points.find("$9999*"), std::string::npos) << points;
}

TEST_F(ProgramTest, ManyDevicesOnePerPortPluggedAndUnpluggedOnCommand) {
    // --ports 3-5 makes three devices. The knob after "--on 4" silences only port 4.
    Program sim({"--port-dir", dir_.path(), "--ports", "3-5", "--mode", "download", "--pacing",
                 "off", "--on", "4", "--silent", "on"});
    // Builds the link path for a port, for example com4 under the port directory.
    const auto link = [&](int port) { return dir_.path() + "/com" + std::to_string(port); };
    for (int port = 3; port <= 5; ++port) {
        // Ports are announced in order, one line each.
        ASSERT_EQ(sim.ReadLine(10s), "z31sim: device on " + link(port) + "\n");
    }
    // Each device has a serial number of its own; the knob after --on holds for its port alone.
    const auto serial = [&](int port) {
        // The host port closes when the lambda returns, so each call is a fresh open of the link.
        testing::HostPort host;
        // Open gives an empty string on success. Any failure here yields an empty answer, which
        // looks the same as a silent device.
        if (!host.Open(link(port), 115200).empty() || !host.Write("rsmt\r")) return std::string();
        return host.ReadUntil("QV>>", 1s);
    };
    // Ports 3 and 5 give different serial numbers, each ending in its port number.
    EXPECT_EQ(serial(3), "\r\nOK!\r\n$Z31A0012003\r\nQV>>");
    // The silent device on port 4 answers nothing within the second.
    EXPECT_EQ(serial(4), "");
    EXPECT_EQ(serial(5), "\r\nOK!\r\n$Z31A0012005\r\nQV>>");

    // Unplugged under an open port: the host sees the line end and the link goes.
    testing::HostPort host;
    ASSERT_EQ(host.Open(link(3), 115200), "");
    // Commands go to the program's stdin, and what they did is reported on stdout.
    ASSERT_TRUE(sim.Tell("unplug 3"));
    EXPECT_EQ(sim.ReadLine(10s), "z31sim: unplugged " + link(3) + "\n");
    std::string got;
    // The host port is still open while the device goes away, so the read must end with zero or
    // less rather than time out.
    EXPECT_LE(host.ReadOnce(&got, 3s), 0);
    struct stat st {};
    EXPECT_NE(lstat(link(3).c_str(), &st), 0);
    ASSERT_TRUE(sim.Tell("list"));
    // The remaining ports are listed as a range.
    EXPECT_EQ(sim.ReadLine(10s), "z31sim: ports 4-5\n");

    // Plugged again: a new device answers on the same port; mistakes are told and change nothing.
    ASSERT_TRUE(sim.Tell("plug 3"));
    EXPECT_EQ(sim.ReadLine(10s), "z31sim: device on " + link(3) + "\n");
    // A replugged device answers with the same serial number as before.
    EXPECT_EQ(serial(3), "\r\nOK!\r\n$Z31A0012003\r\nQV>>");
    // Plugging a port twice, unplugging a port with no device and an unknown word are complained
    // about on stderr. The port list stays at 3-5.
    ASSERT_TRUE(sim.Tell("plug 3"));
    ASSERT_TRUE(sim.Tell("unplug 9"));
    ASSERT_TRUE(sim.Tell("shake 3"));
    ASSERT_TRUE(sim.Tell("list"));
    EXPECT_EQ(sim.ReadLine(10s), "z31sim: ports 3-5\n");

    // quit exits with 0 and removes every link, which the loop at the end checks.
    ASSERT_TRUE(sim.Tell("quit"));
    EXPECT_EQ(sim.Wait(10s), 0);
    // Read only after the child has exited, so all three complaints are on stderr by then.
    const std::string errors = sim.ReadAllErr(1s);
    EXPECT_NE(errors.find("port 3 has a device"), std::string::npos) << errors;
    EXPECT_NE(errors.find("no device on port 9"), std::string::npos) << errors;
    EXPECT_NE(errors.find("'shake 3' is not a command"), std::string::npos) << errors;
    for (int port = 3; port <= 5; ++port) EXPECT_NE(lstat(link(port).c_str(), &st), 0);
}

}  // namespace
}  // namespace z31sim
