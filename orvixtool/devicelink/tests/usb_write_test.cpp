// The database write to the device: the checks before it starts, the stream the simulated device
// receives, retries, a write that fails for good, and a page that goes away mid-write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "orvixtool/devicelink/connection_model.h"
#include "orvixtool/devicelink/pipe_bridge.h"
#include "orvixtool/settingspage/user_setting_dlg.h"
#include "orvixtool/testsupport/pages_harness.h"
#include "orvixtool/testsupport/simulated_usb_device.h"
#include "orvixtool/testsupport/ui_queue.h"
#include "orvixtool/upgradepage/upgrade_dlg.h"
#include "sim/usb/z31usb.h"

using namespace devod;
using namespace devod::testing;

namespace {

std::vector<uint8_t> DatabaseFile(size_t size, uint8_t first = '$') {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    if (size > 0) bytes[0] = first;
    return bytes;
}

class UsbWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("devod-write-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        // Set before Initialise and removed again in TearDown, so the 30 ms value applies only
        // within this test.
        setenv("Z31_USB_WRITE_TIMEOUT_MS", "30", 1);
        // The page's posted calls go to ui_, so they run only while the test drives the queue, as
        // RunUntil does, and on the test's thread.
        page_->SetUiPost([this](std::function<void()> call) { ui_.Post(std::move(call)); });
        pages_.Initialise();
        pages_.connection.SetLink(&pages_.upgrade->Usb());
        page_->EnterState(CUpgradeDlgHttp::State::Connected);
    }
    void TearDown() override {
        // The page goes first, so anything it posts while shutting down is still in ui_ when the
        // queue is dropped.
        page_.reset();
        ui_.Drop();
        unsetenv("Z31_USB_WRITE_TIMEOUT_MS");
        std::filesystem::remove_all(dir_);
    }

    std::string WriteFile(const std::vector<uint8_t>& bytes) {
        std::string path = (dir_ / "db.hdr").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static std::vector<uint8_t> Expected(const std::vector<uint8_t>& file) {
        // The device gets only the first 20 header bytes and then the body from byte 1024 on. For
        // a 1025-byte file that is 20 + 1 = 21 bytes, which is why the waits below use size -
        // 1004.
        std::vector<uint8_t> stream(file.begin(), file.begin() + 20);
        stream.insert(stream.end(), file.begin() + 1024, file.end());
        return stream;
    }
    // Starts the write of `file` and runs the page's thread until the write has reported.
    bool WriteToTheEnd(const std::vector<uint8_t>& file) {
        page_->SetDatabasePath(WriteFile(file));
        if (!page_->StartUsbWrite()) return false;
        EXPECT_EQ(main_.status, "Updating DB");
        // Returns false if the status never leaves "Updating DB" while the queue is run.
        return ui_.RunUntil([&] { return main_.status != "Updating DB"; });
    }

    std::filesystem::path dir_;
    ScopedTestClock scoped_clock_;
    TestClock& clock_ = scoped_clock_.clock;
    UiQueue ui_;
    SimulatedUsbDevice device_{"write"};
    PagesHarness pages_;
    FakeControls& upgrade_controls_ = pages_.upgrade_controls;
    FakeTimers& timers_ = pages_.timers;
    ScriptedPrompt& prompt_ = pages_.prompt;
    FakeMainWindow& main_ = pages_.main;
    std::unique_ptr<CUpgradeDlgHttp>& page_ = pages_.upgrade;
};

}  // namespace

TEST_F(UsbWriteTest, StreamsTheOpeningMessageAndTheBodyInBlocks) {
    // The cases are a body of 1 byte, a body of exactly 3 blocks (no trailing empty block may
    // follow), and 2 full blocks plus 700.
    for (size_t size : {size_t{1025}, size_t{2048 * 3 + 1024}, size_t{2048 * 2 + 1024 + 700}}) {
        device_->ClearReceived();
        std::vector<uint8_t> file = DatabaseFile(size);
        ASSERT_TRUE(WriteToTheEnd(file)) << size;
        EXPECT_EQ(main_.status, "Connected");
        // size - 1004 is 20 opening bytes plus size - 1024 body bytes.
        EXPECT_TRUE(device_->WaitForStreamBytes(size - 1004, std::chrono::seconds(5)));
        EXPECT_EQ(device_->ReceivedStream(), Expected(file)) << size;
        std::vector<size_t> sizes = device_->ReceivedTransferSizes();
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.front(), 20u);
        // Only the transfers between the first and the last are checked as full 2048-byte blocks;
        // the last may be shorter.
        for (size_t i = 1; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 2048u);
        EXPECT_NE(sizes.back(), 0u);  // no empty block, also for a multiple of 2048
        // The outcome box comes from a one-shot timer; the bar is back at 0.
        EXPECT_EQ(upgrade_controls_.Progress(CUpgradeDlgHttp::kIdProgressWrite).Pos(), 0);
        // The test fires the one-shot timer by hand. After handling it the timer must no longer be
        // running.
        page_->OnTimer(CUpgradeDlgHttp::kTimerWriteDone);
        ASSERT_FALSE(prompt_.boxes.empty());
        EXPECT_EQ(prompt_.boxes.back().text, "DB Upgrade : Completed!");
        EXPECT_EQ(prompt_.boxes.back().caption, "COMPLETE");
        EXPECT_FALSE(timers_.IsRunning(CUpgradeDlgHttp::kTimerWriteDone));
    }
}

TEST_F(UsbWriteTest, BadFilesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {{DatabaseFile(1024), "ERROR : NO HDR File"},
                 {DatabaseFile(5000, '#'), "ERROR : NO HDR File"}};
    for (const Case& c : cases) {
        page_->SetDatabasePath(WriteFile(c.bytes));
        EXPECT_FALSE(page_->StartUsbWrite());
        ASSERT_FALSE(prompt_.boxes.empty());
        EXPECT_EQ(prompt_.boxes.back().text, c.text);
        EXPECT_EQ(prompt_.boxes.back().caption, "Error");
    }
    page_->SetDatabasePath((dir_ / "missing.hdr").string());
    EXPECT_FALSE(page_->StartUsbWrite());
    EXPECT_EQ(prompt_.boxes.back().text, "Error : Can't open File");
    // With a valid file the checks pass, so this case fails only at opening the out pipe.
    device_->SetPipeRefused(z31sim::Pipe::kOut, true);
    page_->SetDatabasePath(WriteFile(DatabaseFile(3000)));
    EXPECT_FALSE(page_->StartUsbWrite());
    EXPECT_EQ(prompt_.boxes.back().text, "Error : Can't open USB device.");
    // The page stays connected and nothing reached the device.
    EXPECT_EQ(main_.status, "Connected");
    EXPECT_TRUE(device_->ReceivedStream().empty());
}

TEST_F(UsbWriteTest, NoDeviceOrNoLibraryStartsNothingSilently) {
    // Unlike the cases above, these two refusals show no box at all.
    page_->SetDatabasePath(WriteFile(DatabaseFile(3000)));
    device_->SetAttached(false);
    EXPECT_FALSE(page_->StartUsbWrite());
    PipeBridge::SetLibraryPath("/nonexistent/libPipeBridge.so");
    EXPECT_FALSE(page_->StartUsbWrite());
    EXPECT_TRUE(prompt_.boxes.empty());
    EXPECT_EQ(main_.status, "Connected");
}

TEST_F(UsbWriteTest, WritesThatFailForAWhileAreRetriedAndNothingIsLost) {
    // Eighty full blocks. With the 30 ms timeout from SetUp, a 400 ms stall makes the early writes
    // fail for a while before they go through.
    std::vector<uint8_t> file = DatabaseFile(2048 * 80 + 1024);
    device_->StallWrites(std::chrono::milliseconds(400));
    ASSERT_TRUE(WriteToTheEnd(file));
    EXPECT_EQ(main_.status, "Connected");
    // Despite the retries, every byte arrives once and in order.
    EXPECT_TRUE(device_->WaitForStreamBytes(file.size() - 1004, std::chrono::seconds(5)));
    EXPECT_EQ(device_->ReceivedStream(), Expected(file));
}

TEST_F(UsbWriteTest, AnUnpluggedCableEndsTheWriteWithinTwoSecondsAndDisconnects) {
    // Pauses are real until the first block is out, so the thread makes progress while the test
    // waits. After the pull they are switched off, and the gap is measured on clock_.
    clock_.real_pauses = true;
    page_->SetDatabasePath(WriteFile(DatabaseFile(2048 * 100 + 1024)));
    ASSERT_TRUE(page_->StartUsbWrite());
    ASSERT_TRUE(ui_.RunUntil([&] { return page_->Writer().BytesSent() >= 2048; }));
    device_->SetWritesUnplugged(true);  // the cable is pulled mid-write
    clock_.real_pauses = false;
    const uint64_t pulled = clock_.NowMs();
    ASSERT_TRUE(ui_.RunUntil([&] { return main_.status != "Updating DB"; }));
    // A device that is gone ends the write at once, not after 3002 attempts of 100 ms.
    EXPECT_LT(clock_.NowMs() - pulled, 2000u);
    EXPECT_EQ(main_.status, "Disconnect");
    // The link is cleared and Connect is enabled again, so the user can reconnect.
    EXPECT_EQ(pages_.connection.Kind(), kNoConnection);
    EXPECT_TRUE(upgrade_controls_.IsEnabled(CUpgradeDlgHttp::kIdConnect));
    page_->OnTimer(CUpgradeDlgHttp::kTimerWriteFailed);
    EXPECT_EQ(prompt_.boxes.back().text, "Error : DB write fail   \n\n  Retry to download!");
    EXPECT_EQ(prompt_.boxes.back().caption, "ERROR");
}

TEST_F(UsbWriteTest, ProgressFollowsTheBytesSent) {
    clock_.real_pauses = true;
    page_->SetDatabasePath(WriteFile(DatabaseFile(2048 * 50 + 1024)));
    ASSERT_TRUE(page_->StartUsbWrite());
    EXPECT_TRUE(timers_.IsRunning(CUpgradeDlgHttp::kTimerWriteProgress));
    const ProgressState& bar = upgrade_controls_.Progress(CUpgradeDlgHttp::kIdProgressWrite);
    // The maximum counts only the body, 2048 * 50 = 102400 bytes; the 20 opening bytes and the
    // skipped header are not in it.
    EXPECT_EQ(bar.Maximum(), 2048 * 50);
    ASSERT_TRUE(ui_.RunUntil([&] { return page_->Writer().BytesSent() >= 4096; }));
    // A tick after at least 4096 bytes have gone puts the bar at 4096 or more, and never past the
    // maximum.
    page_->OnTimer(CUpgradeDlgHttp::kTimerWriteProgress);
    EXPECT_GE(bar.Pos(), 4096);
    EXPECT_LE(bar.Pos(), 2048 * 50);
    ASSERT_TRUE(ui_.RunUntil([&] { return main_.status == "Connected"; }));
    // The progress timer is stopped once the write reports.
    EXPECT_FALSE(timers_.IsRunning(CUpgradeDlgHttp::kTimerWriteProgress));
}

TEST_F(UsbWriteTest, ThePageGoingAwayMidWriteStopsTheThread) {
    clock_.real_pauses = true;
    std::vector<uint8_t> file = DatabaseFile(2048 * 200 + 1024);
    page_->SetDatabasePath(WriteFile(file));
    ASSERT_TRUE(page_->StartUsbWrite());
    ASSERT_TRUE(ui_.RunUntil([&] { return page_->Writer().BytesSent() >= 2048; }));
    page_.reset();  // the window closes: the thread stops before its next block
    ui_.Drop();
    // Stopping before the next block leaves the device with less than the full stream.
    EXPECT_LT(device_->ReceivedStream().size(), Expected(file).size());
}

// A USB bridge need not time out a pipe write. Closing the window while the thread sits in one
// waits at most the stop bound; the thread left behind ends on its own state once the write
// returns, and nothing of it reaches the page.
TEST_F(UsbWriteTest, StoppingAWriteStuckInThePipeReturnsWithinTheBound) {
    // State shared by the test and the write function: entered is set once the thread is inside a
    // pipe write, and released lets that write return.
    struct StuckPipe {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, released = false;
    };
    for (bool close_window : {false, true}) {
        SCOPED_TRACE(close_window ? "window closed" : "write stopped");
        auto pipe = std::make_shared<StuckPipe>();
        // The weak reference shows later whether the thread's copy of the write function, and the
        // pipe it holds, has been freed.
        std::weak_ptr<StuckPipe> held = pipe;
        // Stands in for a bridge write with no timeout. It blocks until the test releases it, then
        // reports the block as written.
        page_->UsbWrite().SetWriteFn([pipe](OsHandle, const uint8_t*, size_t) {
            std::unique_lock lock(pipe->mutex);
            pipe->entered = true;
            pipe->changed.notify_all();
            pipe->changed.wait(lock, [&] { return pipe->released; });
            return UsbWriter::Attempt::kWritten;
        });
        page_->SetDatabasePath(WriteFile(DatabaseFile(2048 * 4 + 1024)));
        ASSERT_TRUE(page_->StartUsbWrite());
        {
            std::unique_lock lock(pipe->mutex);
            // Waits until the thread is really inside the write, so the stop below happens
            // mid-write.
            ASSERT_TRUE(pipe->changed.wait_for(lock, std::chrono::seconds(5),
                                               [&] { return pipe->entered; }));
        }
        const auto stopping = std::chrono::steady_clock::now();
        if (close_window) {
            page_.reset();
        } else {
            page_->StopWrite();
        }
        // The stop must return within the bound plus a second of slack, although the write is
        // still blocked.
        EXPECT_LT(std::chrono::steady_clock::now() - stopping,
                  std::chrono::milliseconds(UsbDatabaseWrite::kStopBoundMs + 1000));
        // The blocked thread is left running on its own, and it is the only one.
        EXPECT_EQ(UsbWriter::DetachedThreads(), 1);
        // Dropping the page's copy leaves the thread as the last holder, so held expiring below
        // proves the thread freed its own state.
        if (page_) page_->UsbWrite().SetWriteFn(nullptr);  // only the thread holds it now
        {
            std::lock_guard lock(pipe->mutex);
            pipe->released = true;
            pipe->changed.notify_all();
        }
        // The test's reference goes too, so held can expire only through the thread.
        pipe.reset();
        // The thread ends and frees its state (the write function with it).
        for (int i = 0; i < 500 && (UsbWriter::DetachedThreads() != 0 || !held.expired()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(UsbWriter::DetachedThreads(), 0);
        EXPECT_TRUE(held.expired());
        // Nothing the released thread did was posted back to the page's queue.
        EXPECT_EQ(ui_.Pending(), 0u);
        if (page_) {
            // After StopWrite the page no longer counts a write as running, even though the thread
            // only ended later.
            EXPECT_FALSE(page_->WriteRunning());
        }
    }
}
