/*
 * Implements Sha256 with OpenSSL's EVP digest calls: the constructor creates and initialises a
 * context, Update feeds it, Final turns the digest into hex through HexDigest. One ok flag keeps
 * the first failure, so every later Update and Final fails without using the context.
 */
#include <openssl/evp.h>

#include "line/sha256.h"

namespace qvctl {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    state_->ok =
        state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

bool Sha256::Update(const void* data, size_t size) {
    state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx, data, size) == 1;
    return state_->ok;
}

bool Sha256::Final(std::string* hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return false;
    *hex = HexDigest(digest, length);
    return true;
}

}  // namespace qvctl
