// Every value DevodTool remembers per user, typed, with its key and value names in one place. The
// registry layer (registry.h) stores them underneath; a value that is missing, of the other type
// or too long to read back is simply absent.
//
// The remembered passwords go into the desktop keyring (secret_store.h) when one answers, and into
// the settings file, scrambled, only when none does. A password found scrambled in the file moves
// into the keyring the first time it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvixtool/config/secret_store.h"

namespace devod {

// Where each value lives.
namespace settings_keys {
inline constexpr char kHttpAccount[] = "SOFTWARE\\DEVOD\\HTTPACCOUNT";
inline constexpr char kFtpAccount[] = "SOFTWARE\\DEVOD\\FTPACCOUNT";
inline constexpr char kWeb[] = "SOFTWARE\\DEVOD\\WEB";
inline constexpr char kSerial[] = "SOFTWARE\\DEVOD\\SERIAL";

// Both accounts use the same values.
inline constexpr char kIsAccountSave[] = "IsAccountSave";  // 32-bit integer, 1 = stored
inline constexpr char kAccountId[] = "AccountID";          // string
inline constexpr char kAccountPass[] = "AccountPass";      // string, scrambled (see below)
inline constexpr char kHost[] = "Host";                    // string
inline constexpr char kPort[] = "Port";                    // 32-bit integer
inline constexpr char kSerialPort[] = "Port";              // 32-bit integer, a COM number
inline constexpr char kSerialModel[] = "Model";            // string

// With a keyring, AccountPass is empty and this 32-bit integer is 1: the password is in the
// keyring. Written only once a keyring has answered; an AccountPass that is not empty wins over it
// (and moves into the keyring at its first use).
inline constexpr char kPassInKeyring[] = "PassInKeyring";

// The passwords' keys in the keyring (service KeychainSecretStore::kService): one remembered
// account of each kind, so a new email address replaces the old entry instead of leaving it.
inline constexpr char kHttpSecret[] = "HTTPACCOUNT";
inline constexpr char kFtpSecret[] = "FTPACCOUNT";
}  // namespace settings_keys

// A remembered account; the password unscrambled.
struct StoredAccount {
    bool saved = false;
    std::string email;
    std::string password;
};

class Settings {
public:
    // Passwords go to the current secret store (CurrentSecretStore()), or to secrets.
    Settings() : secrets_(CurrentSecretStore()) {}
    explicit Settings(ISecretStore& secrets) : secrets_(secrets) {}

    // The shop account of the login dialog, and the FTP account, stored alike. An account whose
    // "IsAccountSave" is missing or other than 1 is not saved, whatever else is stored. A
    // password in the keyring that cannot be read now (no keyring answers) reads as empty.
    StoredAccount HttpAccount() const { return LoadAccount(kHttp); }
    StoredAccount FtpAccount() const { return LoadAccount(kFtp); }
    // With save: remembers the account; without: forgets it (0 and empty strings, and the
    // keyring's entry deleted). Returns false when the password cannot be remembered (longer
    // than 254 bytes, a zero byte, or a byte that would scramble to the zero ending the stored
    // string; the same limits with a keyring, so that the file can always take it); the account
    // is then forgotten.
    bool SaveHttpAccount(bool save, const std::string& email, const std::string& password) {
        return SaveAccount(kHttp, save, email, password);
    }
    bool SaveFtpAccount(bool save, const std::string& email, const std::string& password) {
        return SaveAccount(kFtp, save, email, password);
    }

    // The shop's address as the user overrides it.
    std::optional<std::string> WebHost() const;  // absent when empty
    std::optional<int> WebPort() const;          // absent unless 1 to 65535
    void SetWebHost(const std::string& host);
    void SetWebPort(int port);

    // The serial port and model last used for a device on a serial port.
    std::optional<int> SerialPort() const;  // absent unless 1 to 256
    std::optional<std::string> SerialModel() const;
    void SetSerialPort(int port);
    void SetSerialModel(const std::string& model);

    // A string value as the dialogs read it: into a zero-filled 256-byte buffer offering 255
    // bytes, up to its first zero; absent when missing, of the other type or longer than 254.
    static std::optional<std::string> ReadString(const char* key, const char* name);
    static std::optional<uint32_t> ReadDword(const char* key, const char* name);
    // Each value is written on its own: open (or create) the key, set, close. A failed write is
    // not reported.
    static void WriteString(const char* key, const char* name, const std::string& value);
    static void WriteDword(const char* key, const char* name, uint32_t value);

private:
    struct AccountKeys {
        const char* registry;  // the key in the settings file
        const char* secret;    // the key in the keyring
    };
    static constexpr AccountKeys kHttp{settings_keys::kHttpAccount, settings_keys::kHttpSecret};
    static constexpr AccountKeys kFtp{settings_keys::kFtpAccount, settings_keys::kFtpSecret};

    StoredAccount LoadAccount(const AccountKeys& keys) const;
    bool SaveAccount(const AccountKeys& keys, bool save, const std::string& email,
                     const std::string& password) const;
    // The password in the file only: the scrambled value, and no keyring mark.
    static void StoreInFile(const char* key, const std::string& password);

    ISecretStore& secrets_;
};

}  // namespace devod
