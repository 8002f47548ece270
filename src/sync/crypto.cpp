/*
 * Wraps OpenSSL and libsodium calls in functions that return owned buffers. Hashing, key
 * derivation and sealing treat a library refusal as the end of the process, so their callers have
 * no error to handle; opening a box instead reports failure as an empty result, since its input
 * may simply not match. The libsodium paths run the one-time initialisation first, while the
 * OpenSSL paths need no such step. The digest counter is the only mutable state shared between
 * calls.
 */
#include "sync/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace orb::sync {

void ensure_sodium() {
    // A function-local static is initialised once even when threads race here. sodium_init gives 1
    // when the library was already set up, so only a negative value is a failure.
    static const int ready = sodium_init();
    if (ready < 0) fatal("sodium init");
}

void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

void random_bytes(std::span<uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

namespace {
std::atomic<uint64_t> sha256_digests{0};
}  // namespace

uint64_t sha256_count() { return sha256_digests.load(std::memory_order_relaxed); }

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    // Relaxed order is enough because the counter publishes no other data.
    sha256_digests.fetch_add(1, std::memory_order_relaxed);
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        fatal("sha256");
    }
    return out;
}

std::string sha256_hex(std::span<const uint8_t> data) { return hex_lower(sha256(data)); }

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    std::array<uint8_t, 32> out{};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // A failed fetch leaves ctx null, which makes `ok` false below; both free calls accept null,
    // so one cleanup path serves every outcome.
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    size_t len = 0;
    static const uint8_t empty = 0;
    // A null key pointer would mean "no key given" to OpenSSL, so an empty key passes a real
    // address with length 0.
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
              EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) fatal("hmac");
    return out;
}

Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                  size_t out_len) {
    Bytes out(out_len);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    char digest[] = "SHA256";
    // OpenSSL wants non-null buffers even for empty inputs.
    static uint8_t empty = 0;
    auto buf = [](std::span<const uint8_t> s) { return s.empty() ? &empty : const_cast<uint8_t*>(s.data()); };
    // Room for digest, key, salt, info and the end marker; without a salt only four are filled.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, buf(ikm), ikm.size());
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, buf(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, buf(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    // HKDF-SHA-256 yields at most 255 * 32 = 8160 bytes, so a larger out_len ends the process
    // here.
    bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (!ok) fatal("hkdf expand");
    return out;
}

// The caller must never reuse a nonce with the same key for different plaintexts.
Bytes xchacha_seal(const Key& key, std::span<const uint8_t, kXNonceBytes> nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> plaintext, const char* on_failure) {
    ensure_sodium();
    Bytes out(plaintext.size() + kAeadTagBytes);
    unsigned long long out_len = 0;
    // libsodium keeps its own working state on the stack and wipes it before returning.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                                   aad.data(), aad.size(), nullptr, nonce.data(), key.data()) != 0 ||
        out_len != out.size()) {
        fatal(on_failure);
    }
    return out;
}

std::optional<Bytes> xchacha_open(const Key& key, std::span<const uint8_t, kXNonceBytes> nonce,
                                  std::span<const uint8_t> aad, std::span<const uint8_t> boxed) {
    ensure_sodium();
    // Keeps the subtraction below from wrapping: 15 bytes are refused, while 16 are a tag over an
    // empty plaintext.
    if (boxed.size() < kAeadTagBytes) return std::nullopt;
    Bytes out(boxed.size() - kAeadTagBytes);
    unsigned long long out_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, boxed.data(), boxed.size(),
                                                   aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    out.resize(out_len);
    return out;
}

}  // namespace orb::sync
