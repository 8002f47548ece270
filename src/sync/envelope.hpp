// The encrypted envelope every blob on the sync service is made of, and the keyed path
// identifiers blobs are stored under.
//
// Envelope: "OSE1" | kind (1 byte) | nonce (24) | XChaCha20-Poly1305 of the padded plaintext
// with its 16-byte tag. Padded plaintext: header length H (u32 little-endian) | the Header as
// compact JSON | the content | zero bytes up to a multiple of 1024 (at least 1024).
// Associated data: envelope_label | path identifier (64 ASCII characters) | kind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "sync/bytes.hpp"
#include "sync/keys.hpp"
#include "sync/records.hpp"

namespace orb::sync {

inline constexpr std::string_view kEnvelopeMagic = "OSE1";
inline constexpr uint8_t kEnvelopeKind = 1;
inline constexpr size_t kEnvelopePadBlock = 1024;
inline constexpr size_t kEnvelopeOverhead = 4 + 1 + 24 + 16;  // 45

// 64 lowercase hex digits of HMAC-SHA-256 under path_key over the NFC form of the path.
std::string path_id(const Key& path_key, std::string_view rel_path);

// envelope_label, the identifier's bytes, the kind byte.
Bytes envelope_aad(std::string_view identifier, uint8_t kind);

// Seals the header and content under content_key, bound to the identifier and kind.
Bytes seal_envelope(const Key& content_key, std::string_view identifier, uint8_t kind, const Header& header,
                    std::span<const uint8_t> content);

struct OpenedEnvelope {
    Header header;
    Bytes content;
};

// Opens an envelope fetched under `identifier`. The first failing check ends it with one of:
// "envelope too short", "bad envelope magic", "envelope authentication failed",
// "envelope plaintext truncated", "envelope header overruns plaintext", "bad header: …",
// "envelope content overruns plaintext", "content hash mismatch".
Result<OpenedEnvelope> open_envelope(const Key& content_key, std::string_view identifier,
                                     std::span<const uint8_t> envelope);

struct SealedFile {
    std::string identifier;
    Bytes envelope;
};

// path_id of the path, and the envelope of the content with the header
// {v: 1, path (as given), mtime_ms, size, sha256}.
SealedFile seal_file(const SyncKeys& keys, std::string_view rel_path, std::span<const uint8_t> content,
                     uint64_t mtime_ms);
// The same with the content's sha256_hex already at hand.
SealedFile seal_file(const SyncKeys& keys, std::string_view rel_path, std::span<const uint8_t> content,
                     uint64_t mtime_ms, std::string sha256);

}  // namespace orb::sync
