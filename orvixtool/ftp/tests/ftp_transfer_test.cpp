/*
 * Tests CFtpTransfer against a local FTP server that FtpTestServer starts inside a fresh temporary
 * folder for each test. The tests cover downloads, progress totals reported through IFtpNotify,
 * the error codes of size queries and logins, cancelling, servers that announce the wrong size,
 * and local paths that cannot be written. The fixture keeps served files under root_ and local
 * targets under local_. Each test calls StartServer before it builds a CFtpTransfer from
 * server_.port(). Recorder collects the notifications under a mutex, so a download running on a
 * worker thread can post while the test thread reads or waits.
 */
#include "orvixtool/ftp/ftp_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvixtool/ftp/tests/ftp_test_server.h"

namespace devod {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each byte is the low 8 bits of an mt19937 draw, so one seed always gives the same content and a
// failure repeats; the tests use different seeds (1 and 2 in the first test) so two contents never
// match by chance.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

void WriteFile(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server or ReadFile sees it; trunc means rewriting 1000 bytes over a 3 MB file leaves no
    // old tail.
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    // A file that cannot be opened gives an empty string, because the failed stream's iterator
    // already equals the end iterator.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the progress totals; Post may come from another thread than the one that reads them.
class Recorder : public IFtpNotify {
public:
    // A progress message carries the running byte total in wparam; any other message is only
    // counted, and a successful download expects that count to be zero.
    void Post(unsigned message, uintptr_t wparam) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (message == kMsgFtpProgress)
            totals_.push_back(wparam);
        else
            others_++;
        changed_.notify_all();
    }
    std::vector<uintptr_t> totals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return totals_;
    }
    int others() {
        std::lock_guard<std::mutex> lock(mutex_);
        return others_;
    }
    // True once some total reached `bytes`, false after `limit`.
    bool WaitFor(uintptr_t bytes, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only the last total is checked, which is enough because totals rise; wait_for with a
        // predicate returns the predicate's value, so false means `limit` passed before any total
        // reached `bytes`.
        return changed_.wait_for(lock, limit,
                                 [&] { return !totals_.empty() && totals_.back() >= bytes; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uintptr_t> totals_;
    int others_ = 0;
};

class FtpTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place inside the string's buffer, so afterwards pattern
        // holds the name of the folder it created.
        std::string pattern = (fs::temp_directory_path() / "ftp_transfer_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        root_ = work_ + "/served";
        local_ = work_ + "/local";
        fs::create_directories(root_);
        fs::create_directories(local_);
    }
    void TearDown() override {
        // The server is stopped before its folder is removed, and the error_code overload keeps a
        // failed cleanup from throwing out of TearDown.
        server_.Stop();
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    // Starts the server (once per test); a missing python3 or pyftpdlib fails the test.
    void StartServer(long size_delta = 0, long bytes_per_second = 0) {
        std::string why = server_.Start(root_, work_, size_delta, bytes_per_second);
        // Start returns an empty string on success and a reason otherwise, so comparing with ""
        // makes gtest print the reason.
        ASSERT_EQ(why, "");
    }
    // A transfer logged in to the server, with short time-outs so that nothing waits long.
    void ConnectTransfer(CFtpTransfer& transfer) {
        transfer.SetTimeoutSeconds(5);
        // A failed ASSERT here only leaves this helper, which is why every caller wraps it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(transfer.Connect("127.0.0.1", "bob", "secret"));
        ASSERT_TRUE(transfer.IsConnected());
    }
    // Neither the old local file changed nor a ".part" left.
    void ExpectUntouched(const std::string& name, const std::string& old_bytes) {
        std::string now = ReadFile(name);
        // The contents are compared with == rather than EXPECT_EQ so that a mismatch prints two
        // sizes instead of megabytes of bytes.
        EXPECT_TRUE(now == old_bytes) << name << " changed: " << now.size() << " bytes now, "
                                      << old_bytes.size() << " before";
        EXPECT_FALSE(fs::exists(name + ".part"));
    }

    std::string work_, root_, local_;
    testing::FtpTestServer server_;
};

TEST_F(FtpTransferTest, DownloadReplacesTheLocalFileAndReportsRisingTotals) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The size is 3 MB plus 17, which is odd, so it is no multiple of any power-of-two block and
    // the last piece read is a partial one.
    const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17, 1);
    WriteFile(root_ + "/db.bin", bytes);
    const std::string local = local_ + "/db.bin";
    // Old, shorter content at the target shows that the download replaces the file rather than
    // writing into it.
    WriteFile(local, "the old database");

    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));
    Recorder recorder;
    ASSERT_TRUE(transfer.Download("db.bin", local, &recorder));
    EXPECT_EQ(transfer.FileSize(), bytes.size());
    EXPECT_EQ(transfer.DownloadError(), "");
    EXPECT_TRUE(ReadFile(local) == bytes) << "the local file differs from the remote one";
    EXPECT_FALSE(fs::exists(local + ".part"));

    std::vector<uintptr_t> totals = recorder.totals();
    // Only with at least two reports does the rising check below test anything.
    ASSERT_GT(totals.size(), 1u);
    // The check is strictly greater, so a report that repeats the previous total fails and prints
    // its index.
    for (size_t i = 1; i < totals.size(); ++i) ASSERT_GT(totals[i], totals[i - 1]) << i;
    EXPECT_EQ(totals.back(), bytes.size());
    EXPECT_EQ(recorder.others(), 0);

    // The same session fetches again, without a notify, over the file it just wrote.
    const std::string second = RandomBytes(1000, 2);
    WriteFile(root_ + "/db.bin", second);
    // A null notify must be accepted, and the second download writes over the file the first one
    // produced.
    ASSERT_TRUE(transfer.Download("db.bin", local, nullptr));
    EXPECT_TRUE(ReadFile(local) == second);
}

// A link planted at the ".part" name is removed, never written through.
TEST_F(FtpTransferTest, APlantedPartLinkIsNeverWrittenThrough) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    WriteFile(root_ + "/db.bin", "the new database");
    const std::string local = local_ + "/db.bin";
    WriteFile(work_ + "/victim", "precious");
    // The ".part" name is a symlink to a file outside the local folder, holding content that must
    // survive.
    fs::create_symlink(work_ + "/victim", local + ".part");
    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));
    ASSERT_TRUE(transfer.Download("db.bin", local, nullptr));
    EXPECT_EQ(ReadFile(work_ + "/victim"), "precious");
    EXPECT_EQ(ReadFile(local), "the new database");
    // symlink_status does not follow the link, so even a dangling link left at the ".part" name
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(local + ".part")));
}
TEST_F(FtpTransferTest, RemoteNamesAreEscapedSegmentBySegment) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    fs::create_directories(root_ + "/map data/eu #1");
    const std::string bytes = RandomBytes(4096, 3);
    // The folder and file names hold a space, '#', '%', '?' and a ";type=" suffix, all of which
    // carry meaning in an FTP URL.
    WriteFile(root_ + "/map data/eu #1/a%b?c;type=a.bin", bytes);

    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));
    ASSERT_TRUE(transfer.GetRemoteSize("map data/eu #1/a%b?c;type=a.bin"));
    EXPECT_EQ(transfer.FileSize(), bytes.size());
    // The same file must also be found through its absolute path.
    ASSERT_TRUE(transfer.GetRemoteSize("/map data/eu #1/a%b?c;type=a.bin"));  // absolute
    ASSERT_TRUE(transfer.Download("map data/eu #1/a%b?c;type=a.bin", local_ + "/a.bin", nullptr));
    EXPECT_TRUE(ReadFile(local_ + "/a.bin") == bytes);
}

TEST_F(FtpTransferTest, SizeOfMissingEmptyAndNamelessFiles) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    WriteFile(root_ + "/empty.bin", "");
    WriteFile(root_ + "/five.bin", "12345");
    fs::create_directories(root_ + "/folder");

    CFtpTransfer transfer(server_.port());
    // Without a session, the size query fails.
    EXPECT_FALSE(transfer.GetRemoteSize("five.bin")) << "not connected yet";
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));

    ASSERT_TRUE(transfer.GetRemoteSize("five.bin"));
    EXPECT_EQ(transfer.FileSize(), 5u);
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorNone);

    // An empty file is there but useless: false, and no error code, since it is not missing.
    EXPECT_FALSE(transfer.GetRemoteSize("empty.bin"));
    EXPECT_EQ(transfer.FileSize(), 0u);
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorNone);

    EXPECT_FALSE(transfer.GetRemoteSize("missing.bin"));
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorNoFile);
    EXPECT_EQ(transfer.FileSize(), 0u);

    // A folder or an empty name counts as no file, just as a missing name does.
    EXPECT_FALSE(transfer.GetRemoteSize("folder"));
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorNoFile);
    EXPECT_FALSE(transfer.GetRemoteSize(""));
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorNoFile);

    // The session still works after the refusals; Disconnect forgets it and the size.
    ASSERT_TRUE(transfer.GetRemoteSize("five.bin"));
    // Disconnect succeeds, and afterwards neither a size query nor a download works; the failed
    // download must not create the local file.
    EXPECT_TRUE(transfer.Disconnect());
    EXPECT_FALSE(transfer.IsConnected());
    EXPECT_EQ(transfer.FileSize(), 0u);
    EXPECT_FALSE(transfer.GetRemoteSize("five.bin"));
    EXPECT_FALSE(transfer.Download("five.bin", local_ + "/five.bin", nullptr));
    EXPECT_FALSE(fs::exists(local_ + "/five.bin"));
}

TEST_F(FtpTransferTest, DownloadOfMissingOrEmptyFileLeavesTheLocalFile) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    WriteFile(root_ + "/empty.bin", "");
    const std::string local = local_ + "/db.bin";
    WriteFile(local, "old");

    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));
    EXPECT_FALSE(transfer.Download("missing.bin", local, nullptr));
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorNoFile);
    // An empty remote file also fails the download, and both failures must leave "old" and no
    // ".part" behind.
    EXPECT_FALSE(transfer.Download("empty.bin", local, nullptr));
    ExpectUntouched(local, "old");
}

TEST_F(FtpTransferTest, ConnectTellsRejectedLoginFromNoServer) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    CFtpTransfer transfer(server_.port());
    transfer.SetTimeoutSeconds(5);
    // A wrong password and an unknown user both give kErrorLogin, which tells them apart from a
    // server that cannot be reached.
    EXPECT_FALSE(transfer.Connect("127.0.0.1", "bob", "wrong"));
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorLogin);
    EXPECT_FALSE(transfer.IsConnected());
    EXPECT_FALSE(transfer.Connect("127.0.0.1", "nobody", "secret"));
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorLogin);

    // A good login after a bad one clears the error.
    EXPECT_TRUE(transfer.Connect("127.0.0.1", "bob", "secret"));
    EXPECT_TRUE(transfer.IsConnected());
    EXPECT_EQ(transfer.ErrorCode(), CFtpTransfer::kErrorNone);

    // A failed Connect drops the earlier session.
    EXPECT_FALSE(transfer.Connect("127.0.0.1", "bob", "wrong"));
    EXPECT_FALSE(transfer.IsConnected());
    EXPECT_FALSE(transfer.GetRemoteSize("anything"));

    int port = testing::FreePort();
    ASSERT_GT(port, 0);
    // No server is started on this port, so Connect has nothing to log in to.
    CFtpTransfer nobody(port);
    nobody.SetTimeoutSeconds(5);
    auto start = Clock::now();
    EXPECT_FALSE(nobody.Connect("127.0.0.1", "bob", "secret"));
    EXPECT_EQ(nobody.ErrorCode(), CFtpTransfer::kErrorUnreachable);
    EXPECT_FALSE(nobody.IsConnected());
    // A refused connection must fail before the 5-second time-out runs out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // An empty host also counts as unreachable, not as a failed login.
    EXPECT_FALSE(nobody.Connect("", "bob", "secret"));
    EXPECT_EQ(nobody.ErrorCode(), CFtpTransfer::kErrorUnreachable);
}

TEST_F(FtpTransferTest, CancelEndsTheTransferSoonAndKeepsTheOldFile) {
    // 8 MB at 2 MB/s: four seconds if nobody cancels.
    ASSERT_NO_FATAL_FAILURE(StartServer(0, 2 * 1024 * 1024));
    const std::string bytes = RandomBytes(8 * 1024 * 1024, 4);
    WriteFile(root_ + "/big.bin", bytes);
    const std::string local = local_ + "/big.bin";
    WriteFile(local, "old");

    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));
    Recorder recorder;
    std::atomic<bool> cancel{false};
    std::atomic<int> result{-1};
    // result holds the bool returned by Download as an int and stays -1 until Download returns, so
    // the later check for 0 proves that it returned false.
    std::thread worker([&] { result = transfer.Download("big.bin", local, &recorder, &cancel); });
    // Waiting for 256 KB, about an eighth of a second at 2 MB/s, makes the cancel land in the
    // middle of the transfer.
    bool started = recorder.WaitFor(256 * 1024, std::chrono::seconds(10));
    auto cancelled_at = Clock::now();
    cancel = true;
    worker.join();
    auto took = Clock::now() - cancelled_at;
    // The check comes after join, because leaving the test early with a thread still joinable
    // would call std::terminate.
    ASSERT_TRUE(started) << "no progress from the transfer";
    EXPECT_EQ(result, 0);
    // 1.5 s is well below the four seconds a full transfer takes.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // totals is not empty here because started was true, so back() is valid; a total below the
    // size shows the transfer stopped early.
    EXPECT_LT(recorder.totals().back(), bytes.size());
    // A cancel is not a local write failure, so no reason is recorded.
    EXPECT_EQ(transfer.DownloadError(), "");
    ExpectUntouched(local, "old");

    // Set before the start: nothing is fetched.
    Recorder idle;
    // The flag is still true, so this download fails without a single progress report.
    EXPECT_FALSE(transfer.Download("big.bin", local, &idle, &cancel));
    EXPECT_TRUE(idle.totals().empty());
    ExpectUntouched(local, "old");
}

// The parameter is the size_delta passed to StartServer, which the server adds to the size it
// announces.
class FtpLyingSizeTest : public FtpTransferTest, public ::testing::WithParamInterface<long> {};

// The server announces more or fewer bytes than the file has: the download fails either way
// and never reports more than the announced size.
TEST_P(FtpLyingSizeTest, DownloadFailsAndKeepsTheOldFile) {
    const long delta = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer(delta));
    const std::string bytes = RandomBytes(200 * 1024, 5);
    WriteFile(root_ + "/db.bin", bytes);
    const std::string local = local_ + "/db.bin";
    WriteFile(local, "old");

    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));
    Recorder recorder;
    EXPECT_FALSE(transfer.Download("db.bin", local, &recorder));
    // FileSize reports the announced size, not the real one: with a delta of -1 that is 204800 - 1
    // = 204799.
    EXPECT_EQ(transfer.FileSize(), bytes.size() + delta);
    for (uintptr_t total : recorder.totals()) ASSERT_LE(total, transfer.FileSize());
    EXPECT_EQ(transfer.DownloadError(), "");
    ExpectUntouched(local, "old");

    // The session survives the failed transfer.
    EXPECT_TRUE(transfer.GetRemoteSize("db.bin"));
}

INSTANTIATE_TEST_SUITE_P(LargerAndSmaller, FtpLyingSizeTest, ::testing::Values(1000L, -1000L, -1L),
                         [](const auto& info) {
                             // The names come out as AnnouncesMore1000, AnnouncesLess1000 and
                             // AnnouncesLess1; the off-by-one case is the hardest to catch.
                             return info.param > 0 ? "AnnouncesMore" + std::to_string(info.param)
                                                   : "AnnouncesLess" + std::to_string(-info.param);
                         });

TEST_F(FtpTransferTest, LocalFileThatCannotBeWrittenIsAFailureWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string bytes = RandomBytes(10000, 6);
    WriteFile(root_ + "/db.bin", bytes);
    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));

    const std::string nowhere = local_ + "/missing/db.bin";
    // The target's parent folder does not exist, and the recorded reason must name the ".part"
    // path that could not be created.
    EXPECT_FALSE(transfer.Download("db.bin", nowhere, nullptr));
    EXPECT_NE(transfer.DownloadError().find(nowhere + ".part"), std::string::npos)
        << transfer.DownloadError();
    // The download must not create the missing parent folder.
    EXPECT_FALSE(fs::exists(local_ + "/missing"));

    // A folder in the way whose "DEL_" place is taken by a folder with files: neither can go.
    const std::string blocked = local_ + "/blocked";
    fs::create_directories(blocked);
    WriteFile(blocked + "/keep", "kept");
    fs::create_directories(local_ + "/DEL_blocked");
    WriteFile(local_ + "/DEL_blocked/keep", "kept too");
    // The target is a folder that still holds a file, and its "DEL_blocked" place is taken by
    // another folder that holds a file.
    EXPECT_FALSE(transfer.Download("db.bin", blocked, nullptr));
    EXPECT_NE(transfer.DownloadError().find("cannot replace \"" + blocked + "\""),
              std::string::npos)
        << transfer.DownloadError();
    EXPECT_EQ(ReadFile(blocked + "/keep"), "kept");
    EXPECT_EQ(ReadFile(local_ + "/DEL_blocked/keep"), "kept too");
    // Neither folder is changed, and no ".part" file is left behind.
    EXPECT_FALSE(fs::exists(blocked + ".part"));

    // A later good download clears the reason.
    ASSERT_TRUE(transfer.Download("db.bin", local_ + "/db.bin", nullptr));
    // A successful download resets DownloadError to empty.
    EXPECT_EQ(transfer.DownloadError(), "");
}

TEST_F(FtpTransferTest, FolderInTheWayIsMovedAsideToDel) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string bytes = RandomBytes(10000, 7);
    WriteFile(root_ + "/db.bin", bytes);
    CFtpTransfer transfer(server_.port());
    ASSERT_NO_FATAL_FAILURE(ConnectTransfer(transfer));

    const std::string local = local_ + "/db.bin";
    // The target path is a folder with a file inside, and a plain file already sits at its
    // "DEL_db.bin" name.
    fs::create_directories(local);
    WriteFile(local + "/inside", "inside");
    WriteFile(local_ + "/DEL_db.bin", "an earlier one");  // deleted to make room
    // On failure, the recorded reason is printed.
    ASSERT_TRUE(transfer.Download("db.bin", local, nullptr)) << transfer.DownloadError();
    EXPECT_TRUE(ReadFile(local) == bytes);
    // The folder was moved whole to "DEL_db.bin", with its content intact, and the file that stood
    // there is gone.
    EXPECT_EQ(ReadFile(local_ + "/DEL_db.bin/inside"), "inside");
}

}  // namespace
}  // namespace devod
