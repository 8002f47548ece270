// Sync keys: the notebook key and the device's X25519 identity secret in the credential store,
// the device's public key, and the two working keys derived from the notebook key.
//
// Every function that touches the store takes it as a parameter; the default is the
// process-wide store (the Secret Service unless a test installed another).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "sync/bytes.hpp"

namespace orb::sync {

inline constexpr const char* kKeyService = "com.orbelin.sync";
inline constexpr const char* kNotebookKeyAccount = "notebook-key";
inline constexpr const char* kDeviceSecretAccount = "device-secret-key";

// Working keys of one command or run; derived afresh, never stored.
struct SyncKeys {
    Key content_key;  // seals envelopes
    Key path_key;     // keys the path identifiers
};

struct DeviceKeypair {
    Key secret;                         // as drawn (unclamped)
    std::array<uint8_t, 32> public_key; // X25519(clamped secret, 9)
};

// The key stored under `account`: nothing when there is no entry. A store that cannot be
// asked (locked, unreachable) is an error with the store's text, never "no key". Errors:
// "Odd number of digits", "Invalid character 'c' at position N", "bad key length in keychain".
Result<std::optional<Key>> load_key(std::string_view account,
                                    platform::CredentialStore& store = platform::credential_store());

// Stores the key as 64 lowercase hexadecimal digits.
Status store_key(std::string_view account, const Key& key,
                 platform::CredentialStore& store = platform::credential_store());

// Deletes the entry; a missing entry counts as deleted.
Status delete_key(std::string_view account, platform::CredentialStore& store = platform::credential_store());

// Decodes a stored key text (trimmed of Unicode white space) as load_key does.
Result<Key> parse_key_text(std::string_view text);

// X25519 public key of a secret (a clamped working copy, wiped afterwards).
std::array<uint8_t, 32> x25519_public_key(const Key& secret);

// A fresh device key pair from the system random source.
DeviceKeypair new_device_keypair();

// Standard Base64 (44 characters) of the public key of the stored device secret; nothing when
// "device-secret-key" does not exist.
Result<std::optional<std::string>> device_pubkey(platform::CredentialStore& store = platform::credential_store());

// HKDF-SHA-256 without salt over the notebook key: content_key with info content_label,
// path_key with info path_label.
SyncKeys derive_sync_keys(const Key& notebook_key);

}  // namespace orb::sync
