/*
 * Tests the password scrambling and the account and typed settings kept in the registry file.
 * ScrambleText is checked against worked bytes for its position key, its length cap and its cut at
 * a zero. The account tests save through Settings and read the raw file values back through
 * RegKey. They also check that anything missing, mistyped or out of range reads as absent.
 */
#include "orvixtool/config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "orvixtool/config/registry.h"
#include "orvixtool/config/scramble.h"
#include "orvixtool/config/tests/fresh_registry.h"
#include "orvixtool/testsupport/test_env.h"

namespace devod {
namespace {

TEST(ScrambleTest, XorWithPositionPlusKeyWrapsAt256) {
    // The byte at position i is XORed with (i + 7) mod 256, so the first three positions use 7, 8
    // and 9.
    EXPECT_EQ(ScrambleText("AAA"), std::string({'A' ^ 7, 'A' ^ 8, 'A' ^ 9}));
    // Positions 0..253 use 7..255 then 0..4, so byte 6 never scrambles to zero.
    std::string text(254, '\x06');
    std::string scrambled = ScrambleText(text);
    ASSERT_EQ(scrambled.size(), 254u);
    // Position 248 has key 248 + 7 = 255. Position 249 wraps to key 0 and stays 6, and position
    // 250 uses key 1.
    EXPECT_EQ(static_cast<uint8_t>(scrambled[248]), 6 ^ 0xFF);
    EXPECT_EQ(scrambled[249], 6);
    EXPECT_EQ(scrambled[250], 6 ^ 1);
    // XOR is its own inverse, so scrambling twice gives back the text.
    EXPECT_EQ(ScrambleText(scrambled), text);
    // Output is capped at 254 bytes; the 300 bytes of input are cut there.
    EXPECT_EQ(ScrambleText(std::string(300, '\x06')).size(), 254u);
    // At position 2 the key is 9, so '\x09' scrambles to zero and the output ends before it.
    EXPECT_EQ(ScrambleText("ab\x09"
                           "cd"),
              std::string({'a' ^ 7, 'b' ^ 8}));  // cut at zero
    EXPECT_TRUE(CanScramble(text));
    // CanScramble refuses 255 bytes and any text with a byte that would scramble to zero.
    EXPECT_FALSE(CanScramble(text + '\x06'));
    EXPECT_FALSE(CanScramble("ab\x09"));
}

class AccountSettingsTest : public ::testing::Test {
protected:
    // The "#" form lets a missing or unreadable value be told apart from a stored empty string.
    std::string Raw(const char* name) {  // "#<result>" when the value cannot be read
        RegKey key;
        key.Create("SOFTWARE\\DEVOD\\HTTPACCOUNT");
        std::array<char, 400> buffer{};
        uint32_t size = buffer.size();
        RegResult result = key.QueryString(name, buffer.data(), &size);
        return result == kRegSuccess ? buffer.data() : "#" + std::to_string(result);
    }
    void ExpectForgotten() {
        RegKey key;
        key.Create("SOFTWARE\\DEVOD\\HTTPACCOUNT");
        // The flag starts at 9 so that a read which writes nothing cannot pass for the expected 0.
        uint32_t flag = 9;
        EXPECT_EQ(key.QueryDword("IsAccountSave", &flag), kRegSuccess);
        EXPECT_EQ(flag, 0u);
        // A forgotten account keeps both strings as present empty values, not as missing ones.
        EXPECT_EQ(Raw("AccountID"), "");
        EXPECT_EQ(Raw("AccountPass"), "");
        EXPECT_FALSE(store_.HttpAccount().saved);
    }
    webtest::FreshRegistry registry_;
    Settings store_;
};

TEST_F(AccountSettingsTest, RemembersTheAccountScrambled) {
    std::string password = "p&ss w0rd=+%\xc3\xa9";
    ASSERT_TRUE(store_.SaveHttpAccount(true, "owner@example.com", password));
    // A fresh Settings object reads the file again, so nothing is served from store_.
    StoredAccount loaded = Settings().HttpAccount();
    EXPECT_TRUE(loaded.saved);
    EXPECT_EQ(loaded.email, "owner@example.com");
    EXPECT_EQ(loaded.password, password);
    EXPECT_EQ(Raw("AccountPass"), ScrambleText(password));
    // XOR keeps the length: one scrambled byte for each plain byte.
    EXPECT_EQ(Raw("AccountPass").size(), password.size());
    struct stat st {};
    ASSERT_EQ(::stat(RegistryFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A value longer than 254 is stored but not restored.
    ASSERT_TRUE(store_.SaveHttpAccount(true, std::string(255, 'e'), "pw"));
    // A 255-character email is saved, but it reads back as "" while the password still loads.
    EXPECT_EQ(store_.HttpAccount().email, "");
    EXPECT_EQ(store_.HttpAccount().password, "pw");
}

TEST_F(AccountSettingsTest, OnlyIsAccountSaveOfOneLoads) {
    EXPECT_FALSE(store_.HttpAccount().saved);
    RegKey key;
    ASSERT_EQ(key.Create("SOFTWARE\\DEVOD\\HTTPACCOUNT"), kRegSuccess);
    key.SetString("AccountID", "x@y");
    key.SetString("AccountPass", ScrambleText("pw"));
    // Neither a missing flag, nor a DWORD 2, nor the string "1" counts as saved. Email and
    // password then stay empty even though both are in the file.
    for (int step = 0; step < 3; ++step) {  // missing, 2, the string "1"
        if (step == 1) key.SetDword("IsAccountSave", 2);
        if (step == 2) key.SetString("IsAccountSave", "1");
        StoredAccount loaded = store_.HttpAccount();
        EXPECT_FALSE(loaded.saved);
        EXPECT_EQ(loaded.email + loaded.password, "") << step;
    }
    key.SetDword("IsAccountSave", 1);
    EXPECT_EQ(store_.HttpAccount().password, "pw");
}

TEST_F(AccountSettingsTest, UntickedOrUnstorablePasswordForgetsTheAccount) {
    ASSERT_TRUE(store_.SaveHttpAccount(true, "owner@example.com", "secret"));
    // Unticking returns true and clears the flag, the ID and the password.
    EXPECT_TRUE(store_.SaveHttpAccount(false, "owner@example.com", "secret"));
    ExpectForgotten();
    // Byte 2 equal to 2 + K would scramble to zero; 255 bytes do not fit; a zero byte.
    for (const std::string& password :
         {std::string("xy\x09"), std::string(255, 'p'), std::string("a\0b", 3)}) {
        ASSERT_TRUE(store_.SaveHttpAccount(true, "owner@example.com", "good"));
        // Each refused password returns false and also wipes the "good" account saved just before
        // it.
        EXPECT_FALSE(store_.SaveHttpAccount(true, "owner@example.com", password));
        ExpectForgotten();
    }
}

TEST_F(AccountSettingsTest, TheFtpAccountIsKeptApartFromTheShopAccount) {
    ASSERT_TRUE(store_.SaveHttpAccount(true, "owner@example.com", "shop"));
    ASSERT_TRUE(store_.SaveFtpAccount(true, "ftpuser", "ftp-pass"));
    EXPECT_EQ(store_.HttpAccount().password, "shop");
    StoredAccount ftp = store_.FtpAccount();
    EXPECT_TRUE(ftp.saved);
    EXPECT_EQ(ftp.email, "ftpuser");
    EXPECT_EQ(ftp.password, "ftp-pass");
    RegKey key;
    ASSERT_EQ(key.Create(settings_keys::kFtpAccount), kRegSuccess);
    std::array<char, 256> raw{};
    // The size passed is one less than the array, so the array always has a spare zero.
    uint32_t size = 255;
    ASSERT_EQ(key.QueryString("AccountPass", raw.data(), &size), kRegSuccess);
    EXPECT_EQ(std::string(raw.data()), ScrambleText("ftp-pass"));
}

// A value that is missing, of the other type or out of its range reads as absent, never as a
// made-up default.
TEST_F(AccountSettingsTest, TypedValuesOutsideTheirRangeReadAsAbsent) {
    EXPECT_FALSE(store_.WebHost());
    EXPECT_FALSE(store_.WebPort());
    EXPECT_FALSE(store_.SerialPort());
    store_.SetWebHost("shop.test");
    store_.SetWebPort(8080);
    store_.SetSerialPort(5);
    store_.SetSerialModel("Z31STD");
    EXPECT_EQ(store_.WebHost(), "shop.test");
    EXPECT_EQ(store_.WebPort(), 8080);
    EXPECT_EQ(store_.SerialPort(), 5);
    EXPECT_EQ(store_.SerialModel(), "Z31STD");
    // Port 5 reads back, but 0 and 257 read as absent.
    for (int port : {0, 257}) {
        store_.SetSerialPort(port);
        EXPECT_FALSE(store_.SerialPort()) << port;
    }
    // 8080 reads back, but 70000 reads as absent.
    store_.SetWebPort(70000);
    EXPECT_FALSE(store_.WebPort());
    store_.SetWebHost("");
    EXPECT_FALSE(store_.WebHost());
    // A port written as a string has the wrong type for the port reader, so it reads as absent.
    Settings::WriteString(settings_keys::kWeb, settings_keys::kPort, "80");  // the other type
    EXPECT_FALSE(store_.WebPort());
}

}  // namespace
}  // namespace devod
