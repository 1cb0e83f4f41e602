#pragma once
// An Ed25519 key pair made for one test, to sign update lines the way a release is signed, and
// the SHA-256 of a package in the version file's hexadecimal form. Link OpenSSL::Crypto.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>

namespace quivern::test {

struct TestKey {
    TestKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        std::size_t length = publicKey.size();
        EVP_PKEY_get_raw_public_key(key, publicKey.data(), &length);
    }
    ~TestKey() { EVP_PKEY_free(key); }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    std::string Sign(const std::string& text) const {
        unsigned char sig[64];
        std::size_t length = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return Hex(std::string(reinterpret_cast<char*>(sig), length));
    }
    static std::string Hex(const std::string& bytes) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char b : bytes) {
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
        return out;
    }
    static std::string Sha256(const std::string& bytes) {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        return Hex(std::string(reinterpret_cast<char*>(digest), length));
    }
    EVP_PKEY* key = nullptr;
    std::array<std::uint8_t, 32> publicKey{};
};

}  // namespace quivern::test
