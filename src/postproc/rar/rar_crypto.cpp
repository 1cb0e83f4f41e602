/*
 * Derives RAR 4 and RAR 5 keys from a password with OpenSSL, computes the keyed checksums RAR 5
 * uses for encrypted entries, and decrypts AES-CBC data in whole blocks. The derivation functions
 * fill plain key structures; CCbcDecryptor holds one cipher context, set once by Init and then
 * used by Decrypt for successive pieces, with the CBC chaining carried from call to call inside
 * that context.
 */
#include "postproc/rar/rar_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <vector>

#include "decode/crc32.h"
#include "platform/text.h"

namespace quivern::rar {

namespace {

void HmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data, std::size_t length,
                std::uint8_t out[32]) {
    unsigned int outLength = 32;
    HMAC(EVP_sha256(), key, static_cast<int>(keyLength), data, length, out, &outLength);
}

}  // namespace

Rar4Key DeriveRar4Key(std::string_view passwordUtf8, const std::uint8_t salt[8]) {
    std::vector<std::uint8_t> raw;
    // The password enters as UTF-16 little-endian bytes, followed by the 8-byte salt.
    for (char16_t u : quivern::Utf8ToUtf16(passwordUtf8)) {
        raw.push_back(static_cast<std::uint8_t>(u & 0xFF));
        raw.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    raw.insert(raw.end(), salt, salt + 8);

    constexpr std::uint32_t kRounds = 0x40000;
    Rar4Key out;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // On a context or init failure the key is returned as default-constructed.
    if (!ctx || !copy || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return out;
    // Every one of the 0x40000 rounds feeds the password and salt again, plus a 3-byte
    // little-endian round counter, into one running SHA-1.
    for (std::uint32_t i = 0; i < kRounds; ++i) {
        EVP_DigestUpdate(ctx.get(), raw.data(), raw.size());
        const std::uint8_t counter[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i >> 16)};
        EVP_DigestUpdate(ctx.get(), counter, 3);
        // Every 0x4000 rounds (i = 0, 0x4000, ... 0x3C000) a copy of the running hash is finished
        // without disturbing it, and its last byte, 19 of SHA-1's 20, becomes the next of 16 IV
        // bytes.
        if (i % (kRounds / 16) == 0) {
            EVP_MD_CTX_copy_ex(copy.get(), ctx.get());
            EVP_DigestFinal_ex(copy.get(), digest, &digestLength);
            out.iv[i / (kRounds / 16)] = digest[19];
        }
    }
    EVP_DigestFinal_ex(ctx.get(), digest, &digestLength);
    // The key is the digest's first four 32-bit words, each stored little-endian.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            out.key[w * 4 + b] = digest[w * 4 + 3 - b];
    return out;
}

bool DeriveRar5Key(std::string_view passwordUtf8, const std::uint8_t salt[16], unsigned lg2Count,
                   Rar5Key& out) {
    if (lg2Count > 24) return false;  // the format's limit; larger counts are damage, not a key
    // PBKDF2-HMAC-SHA256 over the salt: the key after 2^lg2Count rounds, the hash key after 16
    // more, the password check value after 16 more again (the running sum of all rounds).
    const std::uint64_t count = std::uint64_t{1} << lg2Count;
    std::uint8_t checkFull[32];
    std::uint8_t* targets[3] = {out.key.data(), out.hashKey.data(), checkFull};
    // Each stage runs PBKDF2 from the start, with counts count, count + 16 and count + 32; for
    // lg2Count 15 that is 32768, 32784 and 32800, all within int since lg2Count is at most 24.
    for (int stage = 0; stage < 3; ++stage) {
        if (PKCS5_PBKDF2_HMAC(passwordUtf8.data(), static_cast<int>(passwordUtf8.size()), salt, 16,
                              static_cast<int>(count + 16 * static_cast<std::uint64_t>(stage)), EVP_sha256(),
                              32, targets[stage]) != 1) {
            return false;
        }
    }
    out.check.fill(0);
    // The 32-byte check value is folded into 8 by XOR: byte k goes into byte k % 8.
    for (int k = 0; k < 32; ++k)
        out.check[k % 8] ^= checkFull[k];
    return true;
}

// Hashes the CRC's four little-endian bytes with HMAC-SHA256 under the hash key, then folds the
// 32-byte digest into 32 bits by XORing it as eight little-endian words.
std::uint32_t Rar5KeyedCrc(std::uint32_t crc, const std::array<std::uint8_t, 32>& hashKey) {
    const std::uint8_t raw[4] = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                 static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
    std::uint8_t digest[32];
    HmacSha256(hashKey.data(), hashKey.size(), raw, 4, digest);
    std::uint32_t folded = 0;
    for (int k = 0; k < 32; ++k)
        folded ^= std::uint32_t{digest[k]} << ((k & 3) * 8);
    return folded;
}

std::array<std::uint8_t, 32> Rar5KeyedHash(const std::array<std::uint8_t, 32>& digest,
                                           const std::array<std::uint8_t, 32>& hashKey) {
    std::array<std::uint8_t, 32> out{};
    HmacSha256(hashKey.data(), hashKey.size(), digest.data(), digest.size(), out.data());
    return out;
}

CCbcDecryptor::CCbcDecryptor() : m_ctx(EVP_CIPHER_CTX_new()) {}

CCbcDecryptor::~CCbcDecryptor() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_ctx));
}

bool CCbcDecryptor::Init(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t iv[16]) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(m_ctx);
    if (!ctx) return false;
    // A 32-byte key selects AES-256 and any other length AES-128; padding is off so each call
    // returns exactly the bytes it is given and holds none back.
    const EVP_CIPHER* cipher = keyLength == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return true;
}

bool CCbcDecryptor::Decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(m_ctx);
    // Only whole 16-byte blocks are accepted; pieces of at most 2^30 bytes keep each length within
    // OpenSSL's int.
    if (length % 16 != 0) return false;
    // OpenSSL's update may not alias in and out partially; same buffer is allowed.
    std::size_t done = 0;
    while (done < length) {
        const int chunk = static_cast<int>(std::min<std::size_t>(length - done, 1 << 30));
        int outLength = 0;
        if (EVP_DecryptUpdate(ctx, out + done, &outLength, in + done, chunk) != 1 || outLength != chunk)
            return false;
        done += static_cast<std::size_t>(chunk);
    }
    return true;
}

// Adapts the argument order to Crc32Update, with the running CRC last.
std::uint32_t Crc32(const void* data, std::size_t length, std::uint32_t crc) {
    return Crc32Update(crc, data, length);
}

}  // namespace quivern::rar
