// SHA-256 of a stream of bytes, from the system's crypto library: OpenSSL's libcrypto on POSIX
// systems (openssl_sha256.cpp), CNG on Windows (win32_sha256.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qvctl {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the library failed; the digest is then unusable.
    bool Update(const void* data, size_t size);
    // The digest as 64 lower-case hex digits; false when the library failed.
    bool Final(std::string* hex);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 32 digest bytes as 64 lower-case hex digits.
std::string HexDigest(const unsigned char* digest, size_t size);

}  // namespace qvctl
