/*
 * Computes a SHA-256 digest through the Windows CNG (BCrypt) interface: the constructor opens the
 * algorithm provider and a hash object, Update feeds bytes in and Final writes the digest as hex
 * text. The `ok` flag in State is shared by all three, so one failed step makes every later Update
 * and Final fail.
 */
#include <windows.h>
// <windows.h> first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "line/sha256.h"

namespace qvctl {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // BCrypt calls return an NTSTATUS, and 0 means success; the && skips creating the hash when
    // the provider could not be opened.
    state_->ok =
        BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
        BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) == 0;
}

Sha256::~Sha256() {
    if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
    if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

bool Sha256::Update(const void* data, size_t size) {
    // Once `ok` is false, no more data is hashed, so Final later reports the failure.
    state_->ok =
        state_->ok && BCryptHashData(state_->hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                                     static_cast<ULONG>(size), 0) == 0;
    return state_->ok;
}

bool Sha256::Final(std::string* hex) {
    unsigned char digest[32];
    // 32 bytes is SHA-256's digest size.
    if (!state_->ok || BCryptFinishHash(state_->hash, digest, sizeof digest, 0) != 0) return false;
    *hex = HexDigest(digest, sizeof digest);
    return true;
}

}  // namespace qvctl
