#include "common/qvclient/port_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qvclient {
namespace {

namespace fs = std::filesystem;

// A port folder of comN entries, set as QVLIB_PORT_DIR for the test's life.
class PortNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("port_names_test." + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "com7") << "";
        std::ofstream(dir_ / "other") << "";
        fs::create_symlink(dir_ / "com7", dir_ / "by-id");
        // A name longer than a first small buffer.
        long_dir_ = dir_ / std::string(100, 'd');
        fs::create_directories(long_dir_);
        setenv("QVLIB_PORT_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QVLIB_PORT_DIR");
        fs::remove_all(dir_);
    }
    fs::path dir_, long_dir_;
};

TEST_F(PortNamesTest, NamesPortsAndFindsThePortOfADevicePath) {
    EXPECT_EQ(PortPath(7), (dir_ / "com7").string());
    EXPECT_EQ(PortPath(0), "");
    EXPECT_EQ(PortPath(257), "");
    setenv("QVLIB_PORT_DIR", long_dir_.c_str(), 1);
    EXPECT_EQ(PortPath(12), (long_dir_ / "com12").string());
    setenv("QVLIB_PORT_DIR", dir_.c_str(), 1);

    const struct {
        std::string path;
        int port;
    } cases[] = {
        {(dir_ / "com7").string(), 7},      // the port's own path
        {(dir_ / "by-id").string(), 7},     // a link to it
        {(dir_ / "other").string(), 0},     // a file no port reaches
        {(dir_ / "missing").string(), -1},  // nothing there
    };
    for (const auto& c : cases) EXPECT_EQ(PortOfDevice(c.path), c.port) << c.path;
}

}  // namespace
}  // namespace qvclient
