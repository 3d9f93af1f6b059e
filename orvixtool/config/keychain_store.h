// The desktop keyring (the Secret Service of GNOME Keyring and others, or KWallet) through
// QtKeychain. Secrets are kept under the service "DevodTool", each under its key
// (settings_keys::kHttpSecret, kFtpSecret), as bytes (QtKeychain's binary entries), so that a
// password that is not UTF-8 comes back unchanged.
//
// QtKeychain works asynchronously on the thread of the QCoreApplication. Each call here runs its
// job to the end in a local event loop (user input held back), waiting at most the time-out: a
// keyring that does not answer in time counts as none, for that call and for the rest of the
// process (QtKeychain runs its jobs one after the other, so later jobs would wait behind the
// unanswered one). Without a QCoreApplication, or on another thread, every call answers
// kUnavailable at once.
#pragma once

#include <chrono>
#include <string>

#include "orvixtool/config/secret_store.h"

namespace devod {

class KeychainSecretStore final : public ISecretStore {
public:
    static constexpr char kService[] = "DevodTool";
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    explicit KeychainSecretStore(std::chrono::milliseconds timeout = kDefaultTimeout);

    SecretResult Read(const std::string& key, std::string* secret) override;
    SecretResult Write(const std::string& key, const std::string& secret) override;
    SecretResult Remove(const std::string& key) override;

    // True once a job went unanswered: every later call answers kUnavailable at once.
    bool gave_up() const { return gave_up_; }

private:
    bool CanRun() const;
    SecretResult GiveUp();  // after a job went unanswered

    std::chrono::milliseconds timeout_;
    bool gave_up_ = false;  // only touched on the application's thread (CanRun() checks first)
};

}  // namespace devod
