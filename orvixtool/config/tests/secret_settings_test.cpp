// The remembered passwords with a keyring: kept there when it answers, moved there from the
// settings file at their first use, deleted with the account, and in the file when it does not
// answer. The keyring is an in-memory fake here; keychain_test.cpp runs the real one.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "orvixtool/config/keychain_store.h"
#include "orvixtool/config/registry.h"
#include "orvixtool/config/scramble.h"
#include "orvixtool/config/secret_store.h"
#include "orvixtool/config/settings.h"
#include "orvixtool/config/tests/fresh_registry.h"

namespace devod {
namespace {

class FakeSecretStore final : public ISecretStore {
public:
    SecretResult Read(const std::string& key, std::string* secret) override {
        if (!answers) return SecretResult::kUnavailable;
        auto it = secrets.find(key);
        if (it == secrets.end()) return SecretResult::kNotFound;
        *secret = it->second;
        return SecretResult::kOk;
    }
    SecretResult Write(const std::string& key, const std::string& secret) override {
        if (!answers) return SecretResult::kUnavailable;
        secrets[key] = secret;
        return SecretResult::kOk;
    }
    SecretResult Remove(const std::string& key) override {
        if (!answers) return SecretResult::kUnavailable;
        secrets.erase(key);
        return SecretResult::kOk;
    }
    bool answers = true;
    std::map<std::string, std::string> secrets;
};

class SecretSettingsTest : public ::testing::Test {
protected:
    // The file's value, "#<result>" when it cannot be read.
    static std::string Raw(const char* key, const char* name) {
        RegKey reg;
        reg.Create(key);
        std::array<char, 400> buffer{};
        uint32_t size = buffer.size();
        RegResult result = reg.QueryString(name, buffer.data(), &size);
        return result == kRegSuccess ? buffer.data() : "#" + std::to_string(result);
    }
    static std::string Mark(const char* key) {
        RegKey reg;
        reg.Create(key);
        uint32_t mark = 0;
        RegResult result = reg.QueryDword(settings_keys::kPassInKeyring, &mark);
        return result == kRegSuccess ? std::to_string(mark) : "#" + std::to_string(result);
    }
    static std::string HttpPass() { return Raw(settings_keys::kHttpAccount, "AccountPass"); }

    webtest::FreshRegistry registry_;
    FakeSecretStore keyring_;
    Settings with_keyring_{keyring_};
    NullSecretStore no_keyring_;
    Settings without_keyring_{no_keyring_};
};

TEST_F(SecretSettingsTest, WithoutAKeyringThePasswordStaysScrambledInTheFileUnmarked) {
    ASSERT_TRUE(without_keyring_.SaveHttpAccount(true, "owner@example.com", "secret"));
    EXPECT_EQ(HttpPass(), ScrambleText("secret"));
    EXPECT_EQ(Mark(settings_keys::kHttpAccount), "#2");  // a file as before keyrings
    EXPECT_EQ(without_keyring_.HttpAccount().password, "secret");
    EXPECT_EQ(HttpPass(), ScrambleText("secret"));
}

TEST_F(SecretSettingsTest, APasswordInTheFileMovesIntoTheKeyringAtItsFirstUse) {
    ASSERT_TRUE(without_keyring_.SaveHttpAccount(true, "owner@example.com", "secret"));
    ASSERT_TRUE(without_keyring_.SaveFtpAccount(true, "ftpuser", "ftp-pass"));
    StoredAccount http = with_keyring_.HttpAccount();
    EXPECT_TRUE(http.saved);
    EXPECT_EQ(http.email, "owner@example.com");
    EXPECT_EQ(http.password, "secret");
    EXPECT_EQ(keyring_.secrets, (std::map<std::string, std::string>{{"HTTPACCOUNT", "secret"}}));
    EXPECT_EQ(HttpPass(), "");
    EXPECT_EQ(Mark(settings_keys::kHttpAccount), "1");
    EXPECT_EQ(Raw(settings_keys::kHttpAccount, "AccountID"), "owner@example.com");
    EXPECT_EQ(Raw(settings_keys::kFtpAccount, "AccountPass"), ScrambleText("ftp-pass"));

    keyring_.secrets["HTTPACCOUNT"] = "changed in the keyring";  // read from there from now on
    EXPECT_EQ(with_keyring_.HttpAccount().password, "changed in the keyring");
    EXPECT_EQ(with_keyring_.FtpAccount().password, "ftp-pass");
    EXPECT_EQ(keyring_.secrets.at("FTPACCOUNT"), "ftp-pass");
}

TEST_F(SecretSettingsTest, AKeyringThatDoesNotAnswerLeavesTheFileAsItIs) {
    ASSERT_TRUE(without_keyring_.SaveHttpAccount(true, "owner@example.com", "secret"));
    keyring_.answers = false;
    EXPECT_EQ(with_keyring_.HttpAccount().password, "secret");
    EXPECT_EQ(HttpPass(), ScrambleText("secret"));
    EXPECT_EQ(Mark(settings_keys::kHttpAccount), "#2");

    // Saved while it answers, then read while it does not: the account without its password.
    keyring_.answers = true;
    ASSERT_TRUE(with_keyring_.SaveHttpAccount(true, "owner@example.com", "in keyring"));
    keyring_.answers = false;
    StoredAccount http = with_keyring_.HttpAccount();
    EXPECT_TRUE(http.saved);
    EXPECT_EQ(http.email, "owner@example.com");
    EXPECT_EQ(http.password, "");

    // Saved again while it does not answer: the file's copy wins over the keyring's stale one,
    // and moves there once it answers again.
    ASSERT_TRUE(with_keyring_.SaveHttpAccount(true, "owner@example.com", "newer"));
    EXPECT_EQ(HttpPass(), ScrambleText("newer"));
    EXPECT_EQ(Mark(settings_keys::kHttpAccount), "0");
    keyring_.answers = true;
    EXPECT_EQ(with_keyring_.HttpAccount().password, "newer");
    EXPECT_EQ(keyring_.secrets.at("HTTPACCOUNT"), "newer");
    EXPECT_EQ(HttpPass(), "");
}

TEST_F(SecretSettingsTest, ForgettingTheAccountDeletesItsKeyringEntry) {
    // Unticked, and a password that cannot be remembered: both forget.
    for (const std::string& password : {std::string("secret"), std::string(255, 'p')}) {
        ASSERT_TRUE(with_keyring_.SaveHttpAccount(true, "owner@example.com", "secret"));
        ASSERT_TRUE(with_keyring_.SaveFtpAccount(true, "ftpuser", "ftp-pass"));
        EXPECT_EQ(HttpPass(), "");
        const bool untick = password == "secret";
        EXPECT_EQ(with_keyring_.SaveHttpAccount(!untick, "owner@example.com", password), untick);
        EXPECT_EQ(keyring_.secrets.count("HTTPACCOUNT"), 0u);
        EXPECT_EQ(keyring_.secrets.at("FTPACCOUNT"), "ftp-pass");
        EXPECT_EQ(Mark(settings_keys::kHttpAccount), "0");
        EXPECT_EQ(Raw(settings_keys::kHttpAccount, "AccountID"), "");
        StoredAccount http = with_keyring_.HttpAccount();
        EXPECT_FALSE(http.saved);
        EXPECT_EQ(http.email + http.password, "");
    }
}

// Without a QCoreApplication the desktop keyring cannot run: it answers at once that there is
// none, and the password goes to the file.
TEST_F(SecretSettingsTest, TheDesktopKeyringWithoutAnApplicationFallsBackToTheFile) {
    KeychainSecretStore desktop;
    std::string secret;
    EXPECT_EQ(desktop.Read("HTTPACCOUNT", &secret), SecretResult::kUnavailable);
    EXPECT_EQ(desktop.Remove("HTTPACCOUNT"), SecretResult::kUnavailable);
    ASSERT_TRUE(Settings(desktop).SaveHttpAccount(true, "owner@example.com", "secret"));
    EXPECT_EQ(HttpPass(), ScrambleText("secret"));
    EXPECT_FALSE(desktop.gave_up());

    // The default store of devod::Settings is the one the program installed.
    ScopedSecretStore installed(keyring_);
    EXPECT_EQ(Settings().HttpAccount().password, "secret");
    EXPECT_EQ(keyring_.secrets.at("HTTPACCOUNT"), "secret");
}

}  // namespace
}  // namespace devod
