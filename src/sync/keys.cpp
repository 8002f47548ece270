/*
 * Converts keys between stored hexadecimal text and 32 raw bytes, and derives further keys from
 * them. Reading goes from the credential store through parse_key_text into a Key; writing goes
 * back through hex_lower. The device's public key is recomputed from the stored secret on each
 * request. parse_key_text and load_key wipe their working buffers before they report a parse
 * error.
 */
#include "sync/keys.hpp"

#include <sodium.h>

#include <algorithm>

#include "sync/crypto.hpp"
#include "sync/labels.hpp"
#include "sync/text.hpp"

namespace orb::sync {
namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole character that starts at byte `pos` (a single byte when it is not valid UTF-8).
std::string char_at(std::string_view text, size_t pos) {
    // Tries the longest form first, so a multi-byte character is quoted whole. The one-character
    // check rejects runs such as "ab", which are valid UTF-8 but two characters.
    for (size_t len = 4; len >= 2; --len) {
        if (pos + len <= text.size() && is_valid_utf8(text.substr(pos, len))) {
            auto decoded = decode_utf8_lossy(text.substr(pos, len));
            if (decoded.size() == 1) return std::string(text.substr(pos, len));
        }
    }
    return std::string(text.substr(pos, 1));
}

}  // namespace

Result<Key> parse_key_text(std::string_view raw) {
    const std::string_view text = trim_unicode_space(raw);
    // An even length guarantees that text[i + 1] exists below. Empty text passes here and fails
    // the 32-byte check instead.
    if (text.size() % 2 != 0) return err("Odd number of digits");
    Bytes decoded;
    // Room for all bytes up front keeps push_back from reallocating and leaving key bytes in a
    // freed buffer that wipe cannot reach.
    decoded.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(static_cast<unsigned char>(text[i]));
        if (hi < 0) {
            wipe(decoded);
            return err("Invalid character '" + char_at(text, i) + "' at position " + std::to_string(i));
        }
        const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0) {
            wipe(decoded);
            return err("Invalid character '" + char_at(text, i + 1) + "' at position " + std::to_string(i + 1));
        }
        // "a7" gives hi 10 and lo 7, so 160 | 7 = 167.
        decoded.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    if (decoded.size() != 32) {
        wipe(decoded);
        return err("bad key length in keychain");
    }
    Key key(std::span<const uint8_t, 32>(decoded.data(), 32));
    wipe(decoded);
    return key;
}

Result<std::optional<Key>> load_key(std::string_view account, platform::CredentialStore& store) {
    auto read = store.read(kKeyService, std::string(account));
    if (!read) return err(read.error());
    if (!read->has_value()) return std::optional<Key>{};
    auto key = parse_key_text(**read);
    // Wiped before the result is checked, so the text is cleared whether or not it parsed.
    wipe(**read);
    if (!key) return err(key.error());
    return std::optional<Key>{*key};
}

Status store_key(std::string_view account, const Key& key, platform::CredentialStore& store) {
    std::string text = hex_lower(key.span());
    Status written = store.write(kKeyService, std::string(account), text);
    wipe(text);
    return written;
}

Status delete_key(std::string_view account, platform::CredentialStore& store) {
    return store.remove(kKeyService, std::string(account));
}

std::array<uint8_t, 32> x25519_public_key(const Key& secret) {
    Key clamped = secret;  // wiped by its destructor
    // Clears the low three bits and the top bit and sets bit 254, as X25519 requires: a last byte
    // of 0xff becomes 0x7f, and 0x00 becomes 0x40.
    clamped.bytes[0] &= 248;
    clamped.bytes[31] &= 127;
    clamped.bytes[31] |= 64;
    std::array<uint8_t, 32> pub{};
    ensure_sodium();
    if (crypto_scalarmult_base(pub.data(), clamped.data()) != 0) fatal("x25519");
    return pub;
}

DeviceKeypair new_device_keypair() {
    DeviceKeypair pair;
    random_bytes(pair.secret.bytes);
    pair.public_key = x25519_public_key(pair.secret);
    return pair;
}

Result<std::optional<std::string>> device_pubkey(platform::CredentialStore& store) {
    auto secret = load_key(kDeviceSecretAccount, store);
    if (!secret) return err(secret.error());
    if (!secret->has_value()) return std::optional<std::string>{};
    const auto pub = x25519_public_key(**secret);
    return std::optional<std::string>{base64_encode(pub)};
}

SyncKeys derive_sync_keys(const Key& notebook_key) {
    SyncKeys keys;
    // Only the labels set the two keys apart. The 32 bytes asked for fill each key array exactly,
    // which the unchecked copies below rely on.
    Bytes content = hkdf_sha256(notebook_key.span(), {}, as_bytes(content_label), 32);
    Bytes path = hkdf_sha256(notebook_key.span(), {}, as_bytes(path_label), 32);
    std::copy(content.begin(), content.end(), keys.content_key.bytes.begin());
    std::copy(path.begin(), path.end(), keys.path_key.bytes.begin());
    wipe(content);
    wipe(path);
    return keys;
}

}  // namespace orb::sync
