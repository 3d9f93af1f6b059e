/*
 * Tests the registry emulation over a settings file under XDG_CONFIG_HOME. Values keep their type,
 * strings must fit their buffer, every non-zero byte survives a round trip, and the file and its
 * folder stay private. One open file serves every key and notices when another writer replaces it.
 * Each test gets a temporary config home through FreshRegistry, and the fixture's key points at
 * one test path.
 */
#include "orvixtool/config/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvixtool/config/tests/fresh_registry.h"
#include "orvixtool/testsupport/test_env.h"

namespace devod {
namespace {

// registry_ is declared before key_, so the temporary config home and the reopened file exist
// before any key is used. Members are destroyed in reverse order, so key_ goes before the home is
// restored.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(key_.Create("SOFTWARE\\DEVOD\\TEST"), kRegSuccess); }
    // capacity is passed as the buffer size the registry may fill; it must not exceed the 400
    // bytes of the array. The buffer starts zeroed, so a failed read that writes nothing yields
    // "".
    RegResult ReadString(const std::string& name, uint32_t capacity, std::string* text) {
        std::array<char, 400> buffer{};
        uint32_t size = capacity;
        RegResult result = key_.QueryString(name, buffer.data(), &size);
        *text = buffer.data();
        return result;
    }
    webtest::FreshRegistry registry_;
    webtest::ConfigHome& home_ = registry_.home;
    RegKey key_;
};

TEST_F(RegistryTest, ValuesKeepTheirTypeAcrossKeys) {
    // 4294967295 is the largest uint32_t, so the whole DWORD range must round-trip.
    ASSERT_EQ(key_.SetDword("Number", 4294967295u), kRegSuccess);
    ASSERT_EQ(key_.SetString("Text", "12"), kRegSuccess);
    RegKey again;
    ASSERT_EQ(again.Create("SOFTWARE\\DEVOD\\TEST"), kRegSuccess);
    uint32_t number = 7;
    EXPECT_EQ(again.QueryDword("Number", &number), kRegSuccess);
    EXPECT_EQ(number, 4294967295u);
    std::string text;
    EXPECT_EQ(ReadString("Text", 255, &text), kRegSuccess);
    EXPECT_EQ(text, "12");

    // A value of the wrong type fails with kRegInvalidData and leaves the output untouched, here
    // still 7.
    number = 7;
    EXPECT_EQ(key_.QueryDword("Text", &number), kRegInvalidData);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(ReadString("Number", 255, &text), kRegInvalidData);
    EXPECT_EQ(key_.QueryDword("Missing", &number), kRegFileNotFound);
    RegKey other;
    ASSERT_EQ(other.Create("SOFTWARE\\DEVOD\\OTHER"), kRegSuccess);
    EXPECT_EQ(other.QueryDword("Number", &number), kRegFileNotFound);
}

TEST_F(RegistryTest, StringMustFitWithItsTerminatingZero) {
    // With capacity 255, 254 characters plus the terminating zero fit exactly, while 255
    // characters need 256 bytes.
    ASSERT_EQ(key_.SetString("Fits", std::string(254, 'x')), kRegSuccess);
    ASSERT_EQ(key_.SetString("TooLong", std::string(255, 'y')), kRegSuccess);
    std::string text;
    EXPECT_EQ(ReadString("Fits", 255, &text), kRegSuccess);
    EXPECT_EQ(text, std::string(254, 'x'));
    EXPECT_EQ(ReadString("TooLong", 255, &text), kRegMoreData);
    EXPECT_EQ(text, "");  // not read at all
    EXPECT_EQ(ReadString("TooLong", 256, &text), kRegSuccess);
}

TEST_F(RegistryTest, EveryNonZeroByteSurvivesTheFile) {
    std::string bytes;
    // This gives bytes 1 to 255, followed by text that looks like escapes, quoting, comments,
    // group headers and a QSettings variant marker. The total stays under the 400-byte buffer.
    for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
    bytes += "\\x41,\"; comment\n[group]\n@Variant(";
    ASSERT_EQ(key_.SetString("Bytes", bytes), kRegSuccess);
    std::string text;
    EXPECT_EQ(ReadString("Bytes", 400, &text), kRegSuccess);
    EXPECT_EQ(text, bytes);
    // An embedded zero cannot be stored, a '/' is refused in a value name, and a doubled
    // backslash, which makes an empty path segment, is refused in a key path.
    EXPECT_EQ(key_.SetString("Zero", std::string("a\0b", 3)), kRegInvalidParameter);
    EXPECT_EQ(key_.SetDword("a/b", 1), kRegInvalidParameter);
    RegKey bad;
    EXPECT_EQ(bad.Create("SOFTWARE\\\\DEVOD"), kRegInvalidParameter);
    // A key whose Create failed has no handle, so every later call on it fails.
    EXPECT_EQ(bad.SetDword("A", 1), kRegInvalidHandle);
}

TEST_F(RegistryTest, FileStaysPrivateToItsOwner) {
    std::string file = RegistryFilePath();
    EXPECT_EQ(file, home_.dir.path() + "/DEVOD/DevodTool.ini");
    ASSERT_EQ(key_.SetDword("A", 1), kRegSuccess);
    struct stat st {};
    ASSERT_EQ(::stat((home_.dir.path() + "/DEVOD").c_str(), &st), 0);
    // The folder is created as 0700. A write after the file was opened up to 0644 puts it back to
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(key_.SetString("B", "x"), kRegSuccess);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With a regular file as the config home, the DEVOD folder cannot be created beneath it.
    webtest::ScopedEnv xdg("XDG_CONFIG_HOME", file);  // a file where a folder should be
    EXPECT_EQ(key_.SetDword("A", 1), kRegAccessDenied);
}

// Another writer (a second instance of the program) replaces the file the way QSettings saves:
// a new file renamed over the old one.
void ReplaceInFile(const std::string& file, const std::string& from, const std::string& to) {
    // The ASSERT_NE below returns only from this helper. The calling test records the failure and
    // goes on.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    size_t at = content.find(from);
    ASSERT_NE(at, std::string::npos) << content;
    content.replace(at, from.size(), to);
    // The new content goes into a sibling file that is then renamed over the old one, so the
    // registry sees a different file at the same path.
    std::ofstream(file + ".new") << content;
    std::filesystem::rename(file + ".new", file);
}

TEST_F(RegistryTest, OneOpenFileServesEveryReadAndSeesTheFileChange) {
    ASSERT_EQ(key_.SetString("Text", "one"), kRegSuccess);
    // From here on the open count must not grow until the registry is reopened or its path
    // changes.
    const unsigned opens = RegistryOpenCount();
    RegKey other;
    ASSERT_EQ(other.Create("SOFTWARE\\DEVOD\\TEST"), kRegSuccess);
    ASSERT_EQ(other.SetDword("Number", 5), kRegSuccess);
    std::string text;
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(ReadString("Text", 255, &text), kRegSuccess);
        uint32_t number = 0;
        ASSERT_EQ(key_.QueryDword("Number", &number), kRegSuccess);
        ASSERT_EQ(number, 5u);
    }
    EXPECT_EQ(text, "one");
    ASSERT_EQ(other.SetString("Text", "two"), kRegSuccess);  // written through another key
    EXPECT_EQ(ReadString("Text", 255, &text), kRegSuccess);
    EXPECT_EQ(text, "two");
    EXPECT_EQ(RegistryOpenCount(), opens);

    // Values are stored as text with an "sz:" prefix for strings, which is what the replacement
    // targets.
    ReplaceInFile(RegistryFilePath(), "sz:two", "sz:changed outside");
    EXPECT_EQ(ReadString("Text", 255, &text), kRegSuccess);
    EXPECT_EQ(text, "changed outside");
    ASSERT_EQ(key_.SetString("More", "x"), kRegSuccess);  // merged with the change, not over it
    ReopenRegistry();
    EXPECT_EQ(ReadString("Text", 255, &text), kRegSuccess);
    EXPECT_EQ(text, "changed outside");
    EXPECT_EQ(RegistryOpenCount(), opens + 1);

    {  // another path opens another file; coming back opens the first again
        webtest::TempDir elsewhere;
        webtest::ScopedEnv xdg("XDG_CONFIG_HOME", elsewhere.path());
        // The fixture's key was created under the first home, but this read goes to the new path.
        // The file is therefore chosen at each call from the current XDG_CONFIG_HOME, not when the
        // key was created.
        EXPECT_EQ(ReadString("Text", 255, &text), kRegFileNotFound);
    }
    EXPECT_EQ(ReadString("More", 255, &text), kRegSuccess);
    // There are three opens: the reopen, the switch to the other path, and the switch back.
    EXPECT_EQ(RegistryOpenCount(), opens + 3);
}

}  // namespace
}  // namespace devod
