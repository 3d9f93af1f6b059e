/*
 * Reads and writes typed per-user values through RegKey, opening the key afresh on each access,
 * and keeps account passwords in the secret store or scrambled in the file. LoadAccount checks
 * IsAccountSave, then a scrambled AccountPass, which it moves into the store when the store takes
 * it. Otherwise it follows PassInKeyring to the store. SaveAccount tries the store first and falls
 * back to the file. The getters turn empty or out-of-range values into absent ones.
 */
#include "orvixtool/config/settings.h"

#include <array>

#include "orvixtool/config/registry.h"
#include "orvixtool/config/scramble.h"
#include "orvixtool/config/secret_store.h"

namespace devod {

using namespace settings_keys;

std::optional<std::string> Settings::ReadString(const char* key, const char* name) {
    RegKey reg;
    if (reg.Create(key) != kRegSuccess) return std::nullopt;
    std::array<char, 256> buffer{};
    // The buffer offers 255 bytes, so the longest readable value is 254 bytes plus its zero. A
    // 255-byte value needs 256 and gets kRegMoreData, and the last byte of the array stays zero.
    uint32_t size = 255;
    if (reg.QueryString(name, buffer.data(), &size) != kRegSuccess) return std::nullopt;
    return std::string(buffer.data());
}

std::optional<uint32_t> Settings::ReadDword(const char* key, const char* name) {
    RegKey reg;
    if (reg.Create(key) != kRegSuccess) return std::nullopt;
    uint32_t value = 0;
    // Any failure (missing key, a string stored, unparsable data) reads as absent.
    if (reg.QueryDword(name, &value) != kRegSuccess) return std::nullopt;
    return value;
}

void Settings::WriteString(const char* key, const char* name, const std::string& value) {
    RegKey reg;
    // A failure to create the key or to set the value is dropped.
    if (reg.Create(key) == kRegSuccess) reg.SetString(name, value);
}

void Settings::WriteDword(const char* key, const char* name, uint32_t value) {
    RegKey reg;
    if (reg.Create(key) == kRegSuccess) reg.SetDword(name, value);
}

StoredAccount Settings::LoadAccount(const AccountKeys& keys) const {
    StoredAccount account;
    const char* key = keys.registry;
    // An absent value compares unequal to 1, so a missing mark returns an unsaved account with
    // empty fields.
    if (ReadDword(key, kIsAccountSave) != 1u) return account;
    account.saved = true;
    account.email = ReadString(key, kAccountId).value_or("");
    const std::string scrambled = ReadString(key, kAccountPass).value_or("");
    if (!scrambled.empty()) {
        // ScrambleText is used both ways: it scrambles here and in StoreInFile.
        account.password = ScrambleText(scrambled);
        // The first use of a password still in the file moves it into the keyring. The mark goes
        // in before the file's copy goes out: a stop in between leaves both, and the copy in the
        // file (which wins) is simply moved again.
        if (secrets_.Write(keys.secret, account.password) == SecretResult::kOk) {
            WriteDword(key, kPassInKeyring, 1);
            // When the store refuses, the file keeps the scrambled copy, and the password read
            // from it is still returned.
            WriteString(key, kAccountPass, "");
        }
    } else if (ReadDword(key, kPassInKeyring) == 1u) {
        std::string secret;
        if (secrets_.Read(keys.secret, &secret) == SecretResult::kOk) account.password = secret;
    }
    return account;
}

void Settings::StoreInFile(const char* key, const std::string& password) {
    WriteString(key, kAccountPass, ScrambleText(password));
    // A file that never saw a keyring stays as it was: the mark is only cleared where it is set.
    if (ReadDword(key, kPassInKeyring) == 1u) WriteDword(key, kPassInKeyring, 0);
}

bool Settings::SaveAccount(const AccountKeys& keys, bool save, const std::string& email,
                           const std::string& password) const {
    const char* key = keys.registry;
    // A password that would not come back whole is not remembered at all.
    const bool storable = CanScramble(password) && password.find('\0') == std::string::npos;
    if (save && storable) {
        WriteDword(key, kIsAccountSave, 1);
        WriteString(key, kAccountId, email);
        if (secrets_.Write(keys.secret, password) == SecretResult::kOk) {
            WriteDword(key, kPassInKeyring, 1);
            WriteString(key, kAccountPass, "");
        } else {
            // The email is in the file already; only the password moves there.
            StoreInFile(key, password);
        }
    } else {
        WriteDword(key, kIsAccountSave, 0);
        WriteString(key, kAccountId, "");
        StoreInFile(key, "");
        // The result is not checked. With a store that answers kUnavailable, nothing in it is
        // changed.
        secrets_.Remove(keys.secret);
    }
    // False only for save with a password that cannot be stored. Example: save=true and a password
    // holding a zero byte takes the forget branch and returns false.
    return !save || storable;
}

std::optional<std::string> Settings::WebHost() const {
    std::optional<std::string> host = ReadString(kWeb, kHost);
    // A stored empty host counts as no override, so SetWebHost("") clears it.
    if (host && host->empty()) return std::nullopt;
    return host;
}

std::optional<int> Settings::WebPort() const {
    std::optional<uint32_t> port = ReadDword(kWeb, kPort);
    // Example: a stored 0 or 70000 reads as absent.
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return static_cast<int>(*port);
}

void Settings::SetWebHost(const std::string& host) { WriteString(kWeb, kHost, host); }
// A negative port wraps, e.g. -1 is stored as 4294967295, which WebPort reads as absent.
void Settings::SetWebPort(int port) { WriteDword(kWeb, kPort, static_cast<uint32_t>(port)); }

std::optional<int> Settings::SerialPort() const {
    std::optional<uint32_t> port = ReadDword(kSerial, kSerialPort);
    // Example: 257 or 0 reads as absent.
    if (!port || *port < 1 || *port > 256) return std::nullopt;
    return static_cast<int>(*port);
}

std::optional<std::string> Settings::SerialModel() const {
    std::optional<std::string> model = ReadString(kSerial, kSerialModel);
    // An empty model reads as absent, like the web host.
    if (model && model->empty()) return std::nullopt;
    return model;
}

void Settings::SetSerialPort(int port) {
    WriteDword(kSerial, kSerialPort, static_cast<uint32_t>(port));
}
void Settings::SetSerialModel(const std::string& model) {
    WriteString(kSerial, kSerialModel, model);
}

}  // namespace devod
