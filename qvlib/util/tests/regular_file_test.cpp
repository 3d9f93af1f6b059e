// util::OpenRegularFile on every system: only a regular file is opened, with its size; a folder
// or a device is refused before anything is read.
#include "qvlib/util/regular_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

#ifdef _WIN32
constexpr char kDevice[] = "NUL";
#else
constexpr char kDevice[] = "/dev/null";
#endif

TEST(RegularFile, OnlyARegularFileOpensAndGivesItsSize) {
    // The folder is named after the test run's random seed, so runs with different seeds do not
    // share it.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("qv-regular-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "image.bin").string();
    // A 1234-byte file of 'x', so both the reported size and the first byte read back can be
    // checked.
    std::ofstream(file, std::ios::binary) << std::string(1234, 'x');

    util::FilePtr opened;
    int64_t size = -1;
    EXPECT_EQ(util::OpenRegularFile(file.c_str(), &opened, &size), util::FileOpen::kOpened);
    EXPECT_EQ(size, 1234);
    ASSERT_TRUE(opened);
    char first = 0;
    EXPECT_EQ(std::fread(&first, 1, 1, opened.get()), 1u);
    EXPECT_EQ(first, 'x');
    // The stream is closed here so that the folder can be removed at the end.
    opened.reset();

    // The folder and the device open but fail the regular-file check; the missing path and the
    // empty path never open.
    const struct {
        std::string path;
        util::FileOpen outcome;
    } refused[] = {
        {dir.string(), util::FileOpen::kNotRegular},
        {kDevice, util::FileOpen::kNotRegular},
        {(dir / "missing").string(), util::FileOpen::kCannotOpen},
        {"", util::FileOpen::kCannotOpen},
    };
    for (const auto& c : refused) {
        // Set to -1 on every pass, so the check below shows that a refused open left the size
        // untouched.
        size = -1;
        EXPECT_EQ(util::OpenRegularFile(c.path.c_str(), &opened, &size), c.outcome) << c.path;
        EXPECT_FALSE(opened) << c.path;
        EXPECT_EQ(size, -1) << c.path;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
