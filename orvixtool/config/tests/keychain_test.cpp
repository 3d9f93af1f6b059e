// The desktop keyring through QtKeychain, in a process with a QCoreApplication.
//   RealKeyring.*   run by with_keyring.sh on a private session bus with an unlocked keyring of
//                   its own (gnome-keyring-daemon); they skip, saying why, when the script could
//                   not start one (DEVOD_TEST_KEYRING holds "ready" or the reason).
//   SilentKeyring.* a session bus that takes the connection and never answers: the store waits
//                   out its time-out once, then counts as no keyring. A process of its own, as
//                   the session bus is chosen once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstring>

#include "orvixtool/config/keychain_store.h"
#include "orvixtool/config/registry.h"
#include "orvixtool/config/scramble.h"
#include "orvixtool/config/settings.h"
#include "orvixtool/config/tests/fresh_registry.h"

namespace devod {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string HttpPass() {
    RegKey key;
    key.Create(settings_keys::kHttpAccount);
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    return key.QueryString(settings_keys::kAccountPass, buffer, &size) == kRegSuccess ? buffer
                                                                                      : "#";
}

class RealKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        const char* state = std::getenv("DEVOD_TEST_KEYRING");
        if (state == nullptr) GTEST_SKIP() << "no keyring: not run through with_keyring.sh";
        if (std::strcmp(state, "ready") != 0) GTEST_SKIP() << "no keyring here: " << state;
    }
    KeychainSecretStore store_;
};

TEST_F(RealKeyring, KeepsReplacesAndDeletesASecretByteForByte) {
    const std::string bytes = "p\xc3\xa4ss w\xe9rd \xff=";  // not UTF-8
    ASSERT_EQ(store_.Write("HTTPACCOUNT", bytes), SecretResult::kOk);
    std::string back;
    ASSERT_EQ(store_.Read("HTTPACCOUNT", &back), SecretResult::kOk);
    EXPECT_EQ(back, bytes);
    ASSERT_EQ(store_.Write("HTTPACCOUNT", "second"), SecretResult::kOk);
    ASSERT_EQ(store_.Write("FTPACCOUNT", "ftp"), SecretResult::kOk);
    KeychainSecretStore another;  // nothing kept in the object
    EXPECT_EQ(another.Read("HTTPACCOUNT", &back), SecretResult::kOk);
    EXPECT_EQ(back, "second");
    EXPECT_EQ(store_.Remove("HTTPACCOUNT"), SecretResult::kOk);
    EXPECT_EQ(store_.Read("HTTPACCOUNT", &back), SecretResult::kNotFound);
    EXPECT_EQ(store_.Remove("HTTPACCOUNT"), SecretResult::kOk);  // nothing left to delete
    EXPECT_EQ(store_.Read("FTPACCOUNT", &back), SecretResult::kOk);
    EXPECT_EQ(back, "ftp");
    EXPECT_FALSE(store_.gave_up());
}

TEST_F(RealKeyring, AFilePasswordMovesInAndGoesWithTheAccount) {
    webtest::FreshRegistry registry;
    NullSecretStore none;
    ASSERT_TRUE(Settings(none).SaveHttpAccount(true, "owner@example.com", "from the file"));
    EXPECT_EQ(Settings(store_).HttpAccount().password, "from the file");
    EXPECT_EQ(HttpPass(), "");
    std::string secret;
    ASSERT_EQ(KeychainSecretStore().Read("HTTPACCOUNT", &secret), SecretResult::kOk);
    EXPECT_EQ(secret, "from the file");
    EXPECT_EQ(Settings(store_).HttpAccount().password, "from the file");

    ASSERT_TRUE(Settings(store_).SaveHttpAccount(false, "owner@example.com", ""));
    EXPECT_EQ(store_.Read("HTTPACCOUNT", &secret), SecretResult::kNotFound);
}

TEST(SilentKeyring, CountsAsNoKeyringAfterItsTimeOut) {
    // QtKeychain looks for the keyring through libsecret; without it, it would try others
    // through synchronous calls that this test does not cover.
    if (::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD) == nullptr &&
        ::dlopen("libsecret-1.so.0", RTLD_NOW) == nullptr) {
        GTEST_SKIP() << "libsecret-1.so.0 cannot be loaded (package libsecret-1-0)";
    }
    webtest::FreshRegistry registry;
    const std::string path = registry.home.dir.path() + "/bus";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog, never answered
    webtest::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

    KeychainSecretStore store(milliseconds(300));
    const auto start = steady_clock::now();
    EXPECT_EQ(store.Write("HTTPACCOUNT", "pw"), SecretResult::kUnavailable);
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
    EXPECT_TRUE(store.gave_up());
    std::string secret;
    EXPECT_EQ(store.Read("HTTPACCOUNT", &secret), SecretResult::kUnavailable);

    ASSERT_TRUE(Settings(store).SaveHttpAccount(true, "owner@example.com", "pw"));
    EXPECT_EQ(HttpPass(), ScrambleText("pw"));
    EXPECT_EQ(Settings(store).HttpAccount().password, "pw");
    ::close(listener);
}

}  // namespace
}  // namespace devod

int main(int argc, char** argv) {
    // The keyring is looked for as on a desktop that names none.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID"}) {
        ::unsetenv(name);
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
