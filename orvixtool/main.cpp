// DevodTool: the Z31 owner's maintenance program.
#include "orvixtool/app/app.h"
#include "orvixtool/config/keychain_store.h"
#include "orvixtool/config/secret_store.h"

int main(int argc, char** argv) {
    // Remembered passwords go to the desktop keyring when one answers (settings.h).
    devod::KeychainSecretStore keyring;
    devod::ScopedSecretStore use_keyring(keyring);
    CDevodToolApp app;
    return app.Run(argc, argv);
}
