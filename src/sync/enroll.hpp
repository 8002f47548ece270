// The two sealed forms in which the notebook key leaves a device: the recovery escrow (under
// a key derived from the recovery code) and the enrollment messages of the pairing handshake
// (under a key derived from the device code's secret). Both are XChaCha20-Poly1305 boxes with
// a random 24-byte nonce in front; fixed associated-data labels keep the kinds apart.
#pragma once

#include <span>
#include <string_view>

#include "platform/result.hpp"
#include "sync/bytes.hpp"
#include "sync/labels.hpp"

namespace orb::sync {

inline constexpr size_t kEscrowBytes = 72;            // nonce 24, key 32, tag 16
inline constexpr size_t kEnrollSaltBytes = 16;        // drawn by the approving device
inline constexpr size_t kSealedOverheadBytes = 40;    // nonce 24 + tag 16

// The escrow key: HKDF-SHA-256, no salt, over the typed code upper-cased and normalised.
Key escrow_key_from_code(std::string_view code_text);

// nonce || XChaCha20-Poly1305(notebook key) under the escrow key, AAD escrow_label.
Bytes escrow_encrypt(const Key& notebook_key, std::string_view recovery_code);

// The notebook key. Errors: "escrow blob too short", "wrong recovery code" (any failed
// opening: mistyped code, wrong length, other escrow, damage), "bad escrow payload".
Result<Key> escrow_decrypt(std::span<const uint8_t> escrow, std::string_view recovery_code);

// Argon2id v0x13, 64 MiB, 3 passes, parallelism 1, 32 bytes, over the pairing secret.
// Costs about 64 MiB and a noticeable fraction of a second: derive once per enrollment.
// The salt must be the enrollment's 16 bytes; other lengths fail with "salt is too short",
// "salt is too long" or "salt must be 16 bytes".
Result<Key> derive_enroll_key(std::string_view pairing_secret, std::span<const uint8_t> salt);

// nonce || XChaCha20-Poly1305(plaintext) under the enrollment key, AAD = the label
// (enroll_request_label or enroll_grant_label).
Bytes enroll_encrypt(const Key& enroll_key, std::string_view label, std::span<const uint8_t> plaintext);

// The plaintext (possibly empty). Errors: "enrollment message too short",
// "enrollment message failed to authenticate".
Result<Bytes> enroll_decrypt(const Key& enroll_key, std::string_view label, std::span<const uint8_t> message);

}  // namespace orb::sync
