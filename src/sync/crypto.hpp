// The primitives under the sync core: the system random source (libsodium), SHA-256,
// HMAC-SHA-256 and HKDF-SHA-256 (OpenSSL 3), and XChaCha20-Poly1305 IETF (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync/bytes.hpp"

namespace orb::sync {

inline constexpr size_t kXNonceBytes = 24;
inline constexpr size_t kAeadTagBytes = 16;

// Ends the process with a fixed text. Used only for conditions that cannot occur in practice
// (a failing random source, a failed 32-byte HKDF expansion, a failed encryption).
[[noreturn]] void fatal(const char* text);

// Initialises libsodium once (every crypto entry point calls it).
void ensure_sodium();

// Fills the buffer from the operating system's random source.
void random_bytes(std::span<uint8_t> out);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
// How many SHA-256 digests this process has taken so far (tests count work with it).
uint64_t sha256_count();
// 64 lowercase hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex(std::span<const uint8_t> data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// HKDF-SHA-256 (RFC 5869), extract then expand. An empty salt means no salt (the RFC's
// HashLen zero bytes). Ends the process with "hkdf expand" if OpenSSL refuses.
Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                  size_t out_len);

// XChaCha20-Poly1305 IETF: ciphertext followed by the 16-byte tag. `on_failure` is the fixed
// text that ends the process should the library refuse.
Bytes xchacha_seal(const Key& key, std::span<const uint8_t, kXNonceBytes> nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> plaintext, const char* on_failure);
// The plaintext, or nothing when the box does not authenticate (or is shorter than a tag).
std::optional<Bytes> xchacha_open(const Key& key, std::span<const uint8_t, kXNonceBytes> nonce,
                                  std::span<const uint8_t> aad, std::span<const uint8_t> boxed);

}  // namespace orb::sync
