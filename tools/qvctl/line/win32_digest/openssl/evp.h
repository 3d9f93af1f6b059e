// The few OpenSSL digest calls that job_log.cpp makes, on the Windows CNG (bcrypt) instead: the
// Windows build has no OpenSSL, and this keeps the line's sources the same on every system. Only
// SHA-256 is offered.
#pragma once

#include <windows.h>
// <windows.h> first: bcrypt.h needs its types.
#include <bcrypt.h>

#define EVP_MAX_MD_SIZE 64

struct EVP_MD {};
struct ENGINE;
struct EVP_MD_CTX {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

inline const EVP_MD* EVP_sha256() {
    static const EVP_MD kSha256{};
    return &kSha256;
}

inline EVP_MD_CTX* EVP_MD_CTX_new() { return new EVP_MD_CTX; }

inline void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
    if (ctx == nullptr) return;
    if (ctx->hash != nullptr) BCryptDestroyHash(ctx->hash);
    if (ctx->algorithm != nullptr) BCryptCloseAlgorithmProvider(ctx->algorithm, 0);
    delete ctx;
}

inline int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD*, ENGINE*) {
    if (BCryptOpenAlgorithmProvider(&ctx->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        return 0;
    }
    return BCryptCreateHash(ctx->algorithm, &ctx->hash, nullptr, 0, nullptr, 0, 0) == 0 ? 1 : 0;
}

inline int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t size) {
    return BCryptHashData(ctx->hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                          static_cast<ULONG>(size), 0) == 0
               ? 1
               : 0;
}

inline int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* digest, unsigned int* length) {
    constexpr ULONG kSha256Size = 32;
    if (BCryptFinishHash(ctx->hash, digest, kSha256Size, 0) != 0) return 0;
    *length = kSha256Size;
    return 1;
}
