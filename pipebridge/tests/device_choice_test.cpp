/*
 * Tests how a device choice is read from text and written back, and how ChooseDevice picks one
 * from the environment value, a list of configuration files and a built-in fallback. The fixture
 * makes a scratch folder per process, writes the configuration files each test needs into it, and
 * removes it after each test. The cases check the order in which sources win, that a malformed
 * setting yields an error and no device, and that only a small regular file is ever read, without
 * blocking.
 */
#include "pipebridge/device_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace pipebridge {
namespace {

// The table shows that hex digits may be of either case and surrounding blanks are ignored, but
// each half must be exactly four digits. An optional third field from 0 to 255 names the
// interface; 256, an empty field or a non-digit rejects the whole text.
TEST(DeviceChoiceText, ParsesWhatLsusbPrintsAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<DeviceChoice> expected;
    } cases[] = {
        {"1209:0001", DeviceChoice{0x1209, 0x0001, 0}},
        {" 04A9:31c0 ", DeviceChoice{0x04a9, 0x31c0, 0}},
        {"1209:0001:2", DeviceChoice{0x1209, 0x0001, 2}},
        {"1209:0001:255", DeviceChoice{0x1209, 0x0001, 255}},
        {"1209:0001:256", std::nullopt},
        {"1209:0001:", std::nullopt},
        {"1209:0001:x", std::nullopt},
        {"1209:001", std::nullopt},
        {"12090:0001", std::nullopt},
        {"1209-0001", std::nullopt},
        {"g209:0001", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDeviceChoice(c.text), c.expected);
    }
    // Formatting writes lowercase hex and leaves out the third field when it is zero, so
    // "04a9:31c0" parses back to the same choice.
    EXPECT_EQ(FormatDeviceChoice({0x04a9, 0x31c0, 0}), "04a9:31c0");
    EXPECT_EQ(FormatDeviceChoice({0x04a9, 0x31c0, 3}), "04a9:31c0:3");
}

class DeviceChoiceSources : public ::testing::Test {
protected:
    // Writes text to a file in the scratch folder and returns its path for ChooseDevice's list.
    std::string Write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }
    // Passed as ChooseDevice's built-in pair; it may only be returned when no source names a
    // device.
    const DeviceChoice fallback_{0x1209, 0x0001, 0};
    // The process id in the name keeps test processes running at once out of each other's folders.
    std::filesystem::path dir_ = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("pipebridge-choice-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(DeviceChoiceSources, EnvironmentThenUserFileThenSystemFileThenDefault) {
    const auto system = Write("system.conf", "# the shop's device\ndevice = 1111:2222\n");
    const auto user = Write("user.conf", "\ndevice=3333:4444:1\n");
    const auto missing = (dir_ / "missing.conf").string();

    // A set, non-empty environment value beats every file, and the origin then reports the
    // variable's name instead of a path.
    auto r = ChooseDevice("5555:6666", {system, user}, fallback_);
    EXPECT_EQ(r.device, (DeviceChoice{0x5555, 0x6666, 0}));
    EXPECT_EQ(r.origin, "PIPEBRIDGE_DEVICE");

    // The later entry in the list is read first, so the user file listed after the system file
    // wins, and the origin is its path.
    r = ChooseDevice(nullptr, {system, user}, fallback_);
    EXPECT_EQ(r.device, (DeviceChoice{0x3333, 0x4444, 1}));
    EXPECT_EQ(r.origin, user);

    // An empty environment value counts as unset, and a missing file is skipped rather than being
    // an error.
    r = ChooseDevice("", {system, missing}, fallback_);
    EXPECT_EQ(r.device, (DeviceChoice{0x1111, 0x2222, 0}));

    // With no source naming a device, the fallback is used with no error.
    r = ChooseDevice(nullptr, {missing}, fallback_);
    EXPECT_EQ(r.device, fallback_);
    EXPECT_TRUE(r.error.empty());
}

// A setting the owner wrote wrongly names no device at all, and says where it stood, rather than
// reaching for a device the owner did not name.
TEST_F(DeviceChoiceSources, AMalformedSettingChoosesNothingAndSaysWhere) {
    const auto good = Write("good.conf", "device = 1111:2222\n");
    const auto bad_value = Write("bad-value.conf", "device = 1111\n");
    const auto bad_line = Write("bad-line.conf", "vendor = 1111\n");

    // A malformed environment value is not replaced by a file's device; the error quotes the value
    // as given.
    auto r = ChooseDevice("1111", {good}, fallback_);
    EXPECT_FALSE(r.device);
    EXPECT_NE(r.error.find("PIPEBRIDGE_DEVICE=\"1111\""), std::string::npos) << r.error;

    r = ChooseDevice(nullptr, {good, bad_value}, fallback_);
    EXPECT_FALSE(r.device);
    EXPECT_NE(r.error.find(bad_value), std::string::npos) << r.error;

    // A line with an unknown key is reported with its file and line number, here ":1".
    r = ChooseDevice(nullptr, {good, bad_line}, fallback_);
    EXPECT_FALSE(r.device);
    EXPECT_NE(r.error.find(bad_line + ":1"), std::string::npos) << r.error;

    // The user's file decides before the system's is read.
    r = ChooseDevice(nullptr, {bad_line, good}, fallback_);
    EXPECT_EQ(r.device, (DeviceChoice{0x1111, 0x2222, 0}));
}

// A configuration file is read only when it is a regular file of at most 64 KiB; anything else
// is an error that names it and chooses no device, and never blocks (a FIFO, a device).
TEST_F(DeviceChoiceSources, OnlyASmallRegularFileIsReadAndEverythingElseNamesTheFile) {
    const std::string fifo = (dir_ / "fifo.conf").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = (dir_ / "zero.conf").string();
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string loop = (dir_ / "loop.conf").string();
    std::filesystem::create_symlink(loop, loop);
    const std::string folder = (dir_ / "folder.conf").string();
    std::filesystem::create_directory(folder);
    // The 20 characters after the comments are "\n", the 18-character device line and "\n", so
    // full.conf is exactly kMaxConfigBytes long and must still be read; big.conf is one byte over.
    const std::string comments(kMaxConfigBytes - 20, '#');
    const std::string full = Write("full.conf", comments + "\ndevice = 1111:2222\n");
    const std::string big = Write("big.conf", std::string(kMaxConfigBytes + 1, '#'));
    // The 10000-character value must not be echoed whole; the size check below caps the error near
    // the file name plus 120 characters.
    const std::string long_line = Write("long.conf", "device = " + std::string(10000, 'x') + "\n");
    const std::string detach = Write("detach.conf", "device = 1111:2222\ndetach = yes\n");
    const std::string bad_detach = Write("bad-detach.conf", "detach = maybe\n");
    const std::string secret = Write("secret.conf", "device = 1111:2222\n");
    // Mode 0 makes the file unreadable for everyone but root.
    chmod(secret.c_str(), 0);
    const bool root = geteuid() == 0;  // root reads a file whatever its mode

    const struct {
        std::string file;
        const char* error;  // nullptr: the file names 1111:2222
        bool detach;
    } cases[] = {
        {full, nullptr, false},
        {detach, nullptr, true},
        {folder, "is a folder", false},
        {fifo, "is not a regular file", false},
        {zero, "is not a regular file", false},
        {loop, "cannot be read", false},
        {big, "larger than 64 KiB", false},
        {long_line, "is not VVVV:PPPP", false},
        {bad_detach, "is not yes or no", false},
        {secret, root ? nullptr : "cannot be read", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case must return within a second, which the FIFO and /dev/zero cases would fail if
        // they were opened and read blindly.
        const auto start = std::chrono::steady_clock::now();
        const ChoiceResult r = ChooseDevice(nullptr, {c.file}, fallback_);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        if (c.error == nullptr) {
            EXPECT_EQ(r.device, (DeviceChoice{0x1111, 0x2222, 0}));
            EXPECT_EQ(r.detach, c.detach);
            EXPECT_TRUE(r.error.empty()) << r.error;
            continue;
        }
        EXPECT_FALSE(r.device) << "fell back to a device nobody named";
        EXPECT_NE(r.error.find(c.file), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_LT(r.error.size(), c.file.size() + 120) << "echoed text is not cut short";
    }
    // Nothing configured and no pair built in: no device, and nothing wrong either.
    const ChoiceResult none = ChooseDevice(nullptr, {(dir_ / "missing.conf").string()}, {});
    EXPECT_FALSE(none.device);
    EXPECT_TRUE(none.error.empty());
}

}  // namespace
}  // namespace pipebridge
