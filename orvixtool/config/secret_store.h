// Where remembered passwords go when the desktop has a keyring: a small store of secrets by key,
// plain C++ so that the settings and their tests do not depend on any keyring library.
// KeychainSecretStore (keychain_store.h) is the desktop keyring; NullSecretStore means "no
// keyring"; tests bring their own.
//
// The program chooses one store at start-up (ScopedSecretStore in main()); devod::Settings uses
// the current one unless it is given another. Without a choice the current store is the null one,
// and every password stays in the settings file, scrambled.
#pragma once

#include <string>

namespace devod {

enum class SecretResult {
    kOk,
    kNotFound,     // the store answered: no secret under that key
    kUnavailable,  // no keyring, or it did not answer (in time): nothing was read or changed
};

class ISecretStore {
public:
    virtual ~ISecretStore() = default;
    // The secret under key, byte for byte as written.
    virtual SecretResult Read(const std::string& key, std::string* secret) = 0;
    // Stores secret under key, replacing what was there. kOk or kUnavailable.
    virtual SecretResult Write(const std::string& key, const std::string& secret) = 0;
    // Deletes the secret under key; kOk also when there was none. kOk or kUnavailable.
    virtual SecretResult Remove(const std::string& key) = 0;
};

// No keyring: every call answers kUnavailable.
class NullSecretStore final : public ISecretStore {
public:
    SecretResult Read(const std::string&, std::string*) override {
        return SecretResult::kUnavailable;
    }
    SecretResult Write(const std::string&, const std::string&) override {
        return SecretResult::kUnavailable;
    }
    SecretResult Remove(const std::string&) override { return SecretResult::kUnavailable; }
};

// The store devod::Settings uses by default: the one installed by the innermost live
// ScopedSecretStore, else a NullSecretStore. Installed on the UI thread before the first use and
// kept until the end; the pointer itself is atomic.
ISecretStore& CurrentSecretStore();

// Makes store the current one for the life of this object, then restores the previous one.
class ScopedSecretStore {
public:
    explicit ScopedSecretStore(ISecretStore& store);
    ~ScopedSecretStore();
    ScopedSecretStore(const ScopedSecretStore&) = delete;
    ScopedSecretStore& operator=(const ScopedSecretStore&) = delete;

private:
    ISecretStore* previous_;
};

}  // namespace devod
