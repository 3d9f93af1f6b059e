// Image and bootloader writes on a scripted device in virtual time: what goes out in which blocks
// and at which rates, the progress, and how the verdict is found.
#include "qvlib/commands/write_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "qvlib/commands/tests/scripted_session.h"

namespace {

using Writes = std::vector<std::string>;
using Opens = std::vector<int>;

// A file of `size` bytes whose blocks differ, so that each block is its own host write.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return bytes;
}

class WriteFileTest : public ScriptedSessionTest {
protected:
    WriteFileTest() {
        char pattern[] = "/tmp/qvwrite.XXXXXX";
        folder = mkdtemp(pattern);
    }
    ~WriteFileTest() override {
        for (const std::string& path : files) unlink(path.c_str());
        rmdir(folder.c_str());
    }
    std::string File(const std::string& bytes) {
        std::string path = folder + "/image" + std::to_string(files.size());
        std::ofstream(path, std::ios::binary) << bytes;
        files.push_back(path);
        return path;
    }
    int Write(int (*request)(int, const char*), const std::string& path) {
        if (request(device.port(), path.c_str()) != 1) return -1;
        return Await();
    }
    std::vector<uint32_t> Progress() {
        int port = device.port();
        return {static_cast<uint32_t>(GetQueryProgressMin(port)),
                static_cast<uint32_t>(GetQueryProgressMax(port)),
                static_cast<uint32_t>(GetQueryProgressPos(port))};
    }

    std::string folder;
    std::vector<std::string> files;
};

}  // namespace

TEST_F(WriteFileTest, TenThousandBytesGoOutInThreeBlocksAfterTheCommandAndItsConfirmation) {
    Open("Z40PRO");
    std::string image = Pattern(10000);
    device.Answer(image.substr(8192), "\r\nWriteSucceed!\r\nQV>>", 1200);
    EXPECT_EQ(Write(ReqWriteDB, File(image)), 1);
    EXPECT_EQ(device.Writes(), (Writes{"wd\r", "y", image.substr(0, 4096), image.substr(4096, 4096),
                                       image.substr(8192)}));
    EXPECT_EQ(Progress(), (std::vector<uint32_t>{0, 10000, 10000}));
    // Two 100 ms pauses with their silent 100 ms reads, three silent 100 ms reads after the
    // blocks, then the 1500 ms pause; the verdict waits in the buffer for the last read.
    EXPECT_EQ(Now(), 400u + 300u + 1500u);
}

TEST_F(WriteFileTest, AVerdictDuringTheStreamCountsAndTheFullBufferStartsOver) {
    Open("Z40PRO");
    std::string image = Pattern(3 * 4096);
    device.Answer(image.substr(0, 4096), "WriteSucceed!", 10);
    EXPECT_EQ(Write(ReqWriteVOC, File(image)), 1);

    // A device that fills the whole reply buffer during the stream: the buffer starts over, so a
    // verdict at the end still finds room.
    device.Answer(image.substr(0, 4096), std::string(4096, '.'), 10);
    device.Answer(image.substr(8192), "WriteSucceed!", 1000);
    EXPECT_EQ(Write(ReqWriteVOC, File(image)), 1);
}

TEST_F(WriteFileTest, AMissingFileSendsNothingAndLeavesTheProgress) {
    Open("Z40PRO");
    std::string image = Pattern(4096);
    device.Answer(image, "WriteSucceed!", 50);
    ASSERT_EQ(Write(ReqWriteFW, File(image)), 1);
    size_t writes = device.Writes().size();

    EXPECT_EQ(Write(ReqWriteFW, folder + "/missing"), 2);
    EXPECT_EQ(Write(ReqWriteDB, folder), 2);  // a folder is no image either
    EXPECT_EQ(Write(ReqWriteDB, ""), 2);
    EXPECT_EQ(ReqWriteDB(device.port(), nullptr), 1);
    EXPECT_EQ(Await(), 2);
    EXPECT_EQ(device.Writes().size(), writes);
    EXPECT_EQ(Progress(), (std::vector<uint32_t>{0, 4096, 4096}));
    EXPECT_EQ(ReqWriteFW(99, "x"), 0);  // no session
}

TEST_F(WriteFileTest, EveryOtherVerdictAndNoneFailAndTheVerdictNamesTheDevicesWord) {
    Open("Z40PRO");
    EXPECT_STREQ(GetWriteVerdict(device.port()), "");  // no write yet
    EXPECT_EQ(GetWriteVerdict(99), nullptr);
    std::string image = Pattern(5000);
    std::string path = File(image);
    struct Case {
        const char* reply;
        int result;
        const char* verdict;
    };
    for (const Case& c :
         {Case{"WriteSucceed!", 1, "WriteSucceed!"}, Case{"WriteFail*", 2, "WriteFail"},
          Case{"CheckSumErr*", 2, "CheckSumErr"}, Case{"ErrorInFormat*", 2, "ErrorInFormat"},
          Case{"ID Mismatch*", 2, "ID Mismatch"}, Case{"", 2, "no verdict"},
          Case{"writesucceed!", 2, "no verdict"}}) {
        device.Answer(image.substr(4096), std::string("\r\n") + c.reply + "\r\nQV>>", 500);
        EXPECT_EQ(Write(ReqWriteFW, path), c.result) << c.reply;
        EXPECT_STREQ(GetWriteVerdict(device.port()), c.verdict);
    }
}

// A FIFO's other end, opened when the test ends: releases a reader blocked in its open.
struct FifoRelease {
    std::string path;
    ~FifoRelease() { close(open(path.c_str(), O_WRONLY | O_NONBLOCK)); }
};

TEST_F(WriteFileTest, FilesThatCannotBeWrittenWholeAreRefusedBeforeAnythingIsSent) {
    Open("Z31STD");
    std::string image = Pattern(4096);
    device.Answer(image, "WriteSucceed!\r\nQV>>", 50);
    ASSERT_EQ(Write(ReqWriteDB, File(image)), 1);
    const size_t writes = device.Writes().size();
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    files.push_back(fifo);
    FifoRelease release{fifo};
    // Beyond what the int progress exports can count; sparse, so it costs no disk.
    const std::string huge = File("");
    ASSERT_EQ(truncate(huge.c_str(), int64_t{INT32_MAX} + 1), 0);
    struct Case {
        std::string path;
        const char* verdict;
    };
    for (const Case& c : {Case{folder + "/missing", "file cannot be opened"},
                          Case{folder, "not a regular file"}, Case{fifo, "not a regular file"},
                          Case{File(""), "empty file"}, Case{huge, "file too large"}}) {
        for (auto request : {ReqWriteDB, ReqWriteBootloader}) {
            EXPECT_EQ(Write(request, c.path), 2) << c.path;
            EXPECT_STREQ(GetWriteVerdict(device.port()), c.verdict) << c.path;
        }
    }
    EXPECT_EQ(device.Writes().size(), writes);
    EXPECT_EQ(device.Opens(), (Opens{4800}));  // the bootloader write never reopened the port
    EXPECT_EQ(Progress(), (std::vector<uint32_t>{0, 4096, 4096}));
}

TEST_F(WriteFileTest, AFileThatChangesSizeDuringTheWriteFailsWhateverTheDeviceSays) {
    Open("Z40PRO");
    const std::string image = Pattern(3 * 4096);
    struct Case {
        const char* what;
        int64_t new_size;
        size_t blocks_sent;
    };
    for (auto request : {ReqWriteDB, ReqWriteBootloader}) {
        for (const Case& c : {Case{"shrinks", 4096, 1}, Case{"grows", 5 * 4096, 3}}) {
            const std::string path = File(image);
            device.When(image.substr(0, 4096), [&] { truncate(path.c_str(), c.new_size); });
            device.Answer(image.substr(8192), "WriteSucceed!\r\nQV>>", 10);
            device.Answer(image.substr(0, 4096), "WriteSucceed!\r\nQV>>", 10);
            const size_t before = device.Writes().size();
            EXPECT_EQ(Write(request, path), 2) << c.what;
            EXPECT_STREQ(GetWriteVerdict(device.port()), "file changed size during the write");
            const Writes writes = device.Writes();
            EXPECT_EQ(writes.back(), image.substr(4096 * (c.blocks_sent - 1), 4096)) << c.what;
            EXPECT_EQ(writes.size() - before, c.blocks_sent + (request == ReqWriteDB ? 2 : 1));
            EXPECT_EQ(Progress(),
                      (std::vector<uint32_t>{0, 3 * 4096, uint32_t(c.blocks_sent) * 4096}));
            device.When(image.substr(0, 4096), nullptr);
        }
    }
}

TEST_F(WriteFileTest, APortThatStopsTakingBytesFailsTheWriteAndNamesWhy) {
    Open("Z40PRO");
    const std::string image = Pattern(3 * 4096);
    for (auto request : {ReqWriteDB, ReqWriteBootloader}) {
        // The second block goes out in two short writes, then the line takes nothing more.
        device.When(image.substr(0, 4096), [&] { device.TakeAtMost(3000); });
        device.When(image.substr(4096, 3000), [&] { device.TakeAtMost(0); });
        device.Answer(image.substr(8192), "WriteSucceed!\r\nQV>>", 10);
        EXPECT_EQ(Write(request, File(image)), 2);
        EXPECT_STREQ(GetWriteVerdict(device.port()), "the port did not take the whole image");
        const Writes writes = device.Writes();
        EXPECT_EQ(writes.back(), image.substr(4096, 3000));
        EXPECT_EQ(Progress()[2], 4096u);  // the block that did not go out whole does not count
        device.TakeAtMost(~0u);
    }
}

TEST_F(WriteFileTest, AClosedPortEndsTheWriteAtItsNextStep) {
    Open("Z40PRO");
    std::string image = Pattern(50 * 4096);
    std::atomic<bool> second_block_sent{false};
    // The device holds the host's write until the port is closed under it.
    device.When(image.substr(4096, 4096), [&] {
        second_block_sent = true;
        for (int i = 0; i < 5000 && device.IsOpen(); ++i) usleep(1000);
    });
    ASSERT_EQ(ReqWriteDB(device.port(), File(image).c_str()), 1);
    for (int i = 0; i < 5000 && !second_block_sent; ++i) usleep(1000);
    ASSERT_TRUE(second_block_sent);
    EXPECT_EQ(CloseDevice(device.port()), 1);
    EXPECT_EQ(device.Writes().size(), 4u);  // command, confirmation, two blocks: nothing after
}

TEST_F(WriteFileTest, BootloaderStartsAt9600AndStreamsAt115200WhateverTheModel) {
    Open("Z31STD");  // NMEA at 4800, commands at 115200
    std::string image = Pattern(4096);
    std::vector<int> rates;
    device.When(qv::CWriteBootloader::kStartCommand, [&] { rates.push_back(device.Baud()); });
    device.When(image, [&] { rates.push_back(device.Baud()); });
    device.Answer(image, "\r\nQV>>", 900, 115200);
    EXPECT_EQ(Write(ReqWriteBootloader, File(image)), 1);
    EXPECT_EQ(device.Writes(), (Writes{qv::CWriteBootloader::kStartCommand, image}));
    EXPECT_EQ(rates, (std::vector<int>{9600, 115200}));
    EXPECT_EQ(device.Opens(), (Opens{4800, 9600, 115200}));
    EXPECT_EQ(device.Baud(), 115200);
    EXPECT_EQ(Progress(), (std::vector<uint32_t>{0, 4096, 4096}));

    EXPECT_STREQ(GetWriteVerdict(device.port()), "QV>>");

    device.Answer(image, "\r\nnothing\r\n", 900, 115200);
    EXPECT_EQ(Write(ReqWriteBootloader, File(image)), 2);
    EXPECT_STREQ(GetWriteVerdict(device.port()), "no prompt after the bootloader");
}

TEST_F(WriteFileTest, BootloaderWithAMissingFileLeavesThePortAlone) {
    Open("Z31STD");
    EXPECT_EQ(Write(ReqWriteBootloader, folder + "/missing"), 2);
    EXPECT_EQ(device.Opens(), (Opens{4800}));
    EXPECT_TRUE(device.Writes().empty());
    EXPECT_EQ(ReqWriteBootloader(99, "x"), 0);
}
