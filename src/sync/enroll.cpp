/*
 * Derives keys from typed or shared secrets and seals or opens short messages under them. Escrow
 * and enrollment messages go through the same two helpers, which put a nonce in front of the box
 * and split it off again. The decrypt functions check the minimum length before they call the
 * opening helper, because it slices without a check. Nothing is kept between calls: the escrow
 * functions derive their key from the code each time, while the enrollment functions take a key
 * the caller has derived.
 */
#include "sync/enroll.hpp"

#include <sodium.h>

#include <algorithm>

#include "sync/codes.hpp"
#include "sync/crypto.hpp"

namespace orb::sync {
namespace {

// The nonce is drawn for each call, so sealing the same plaintext again gives different bytes. A
// 32-byte key becomes 24 + 32 + 16 = 72 bytes, which is kEscrowBytes.
Bytes seal_with_nonce(const Key& key, std::string_view aad, std::span<const uint8_t> plaintext, const char* on_failure) {
    std::array<uint8_t, kXNonceBytes> nonce{};
    random_bytes(nonce);
    Bytes boxed = xchacha_seal(key, nonce, as_bytes(aad), plaintext, on_failure);
    Bytes out;
    out.reserve(nonce.size() + boxed.size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), boxed.begin(), boxed.end());
    return out;
}

// The message must hold at least the nonce; on a shorter span, first and subspan are undefined.
std::optional<Bytes> open_with_nonce(const Key& key, std::string_view aad, std::span<const uint8_t> message) {
    return xchacha_open(key, message.first<kXNonceBytes>(), as_bytes(aad), message.subspan(kXNonceBytes));
}

}  // namespace

Key escrow_key_from_code(std::string_view code_text) {
    std::string code = code_from_typed(code_text);
    Bytes okm = hkdf_sha256(as_bytes(code), {}, as_bytes(escrow_key_label), 32);
    Key key(std::span<const uint8_t, 32>(okm.data(), 32));
    wipe(okm);
    wipe(code);
    return key;
}

Bytes escrow_encrypt(const Key& notebook_key, std::string_view recovery_code) {
    const Key key = escrow_key_from_code(recovery_code);
    return seal_with_nonce(key, escrow_label, notebook_key.span(), "escrow encrypt");
}

Result<Key> escrow_decrypt(std::span<const uint8_t> escrow, std::string_view recovery_code) {
    if (escrow.size() < kSealedOverheadBytes) return err("escrow blob too short");
    const Key key = escrow_key_from_code(recovery_code);
    auto plain = open_with_nonce(key, escrow_label, escrow);
    if (!plain) return err("wrong recovery code");
    // Authentication says nothing about the payload's length, and the fixed 32-byte span below
    // would read past a shorter one.
    if (plain->size() != 32) {
        wipe(*plain);
        return err("bad escrow payload");
    }
    Key notebook_key(std::span<const uint8_t, 32>(plain->data(), 32));
    wipe(*plain);
    return notebook_key;
}

Result<Key> derive_enroll_key(std::string_view pairing_secret, std::span<const uint8_t> salt) {
    // crypto_pwhash is given no salt length and reads 16 bytes, so other sizes must end here: 7
    // and 65 bytes get their own texts, 12 bytes the last one.
    if (salt.size() < 8) return err("salt is too short");
    if (salt.size() > 64) return err("salt is too long");
    // libsodium's Argon2id takes exactly crypto_pwhash_SALTBYTES; every enrollment draws 16.
    if (salt.size() != crypto_pwhash_SALTBYTES) return err("salt must be 16 bytes");
    ensure_sodium();
    Key key;
    if (crypto_pwhash(key.data(), key.size(), pairing_secret.data(), pairing_secret.size(), salt.data(), 3,
                      size_t{64} * 1024 * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return err("out of memory");
    }
    return key;
}

Bytes enroll_encrypt(const Key& enroll_key, std::string_view label, std::span<const uint8_t> plaintext) {
    return seal_with_nonce(enroll_key, label, plaintext, "enroll encrypt");
}

Result<Bytes> enroll_decrypt(const Key& enroll_key, std::string_view label, std::span<const uint8_t> message) {
    if (message.size() < kSealedOverheadBytes) return err("enrollment message too short");
    auto plain = open_with_nonce(enroll_key, label, message);
    if (!plain) return err("enrollment message failed to authenticate");
    return std::move(*plain);
}

}  // namespace orb::sync
