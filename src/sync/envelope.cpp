/*
 * Packs a file's content with a header into one padded, encrypted blob, and takes such a blob
 * apart again. seal_file derives the identifier from the path, fills in the header and hands both
 * to seal_envelope. open_envelope works in the opposite direction and parses the plaintext only
 * after it has authenticated. Both sides build their associated data with envelope_aad, so a blob
 * opened under another identifier fails to authenticate.
 */
#include "sync/envelope.hpp"

#include <algorithm>
#include <cstring>

#include "sync/crypto.hpp"
#include "sync/labels.hpp"
#include "sync/text.hpp"

namespace orb::sync {

// Normalising first gives one identifier to both spellings of an accented letter, as a single code
// point or as a letter plus a combining mark.
std::string path_id(const Key& path_key, std::string_view rel_path) {
    const std::string normalized = nfc(rel_path);
    return hex_lower(hmac_sha256(path_key.span(), as_bytes(normalized)));
}

// The parts are joined without separators or lengths. That stays unambiguous because the label is
// fixed and path_id's identifiers have one length.
Bytes envelope_aad(std::string_view identifier, uint8_t kind) {
    Bytes aad;
    aad.reserve(envelope_label.size() + identifier.size() + 1);
    aad.insert(aad.end(), envelope_label.begin(), envelope_label.end());
    aad.insert(aad.end(), identifier.begin(), identifier.end());
    aad.push_back(kind);
    return aad;
}

Bytes seal_envelope(const Key& content_key, std::string_view identifier, uint8_t kind, const Header& header,
                    std::span<const uint8_t> content) {
    std::array<uint8_t, kXNonceBytes> nonce{};
    random_bytes(nonce);
    const std::string header_text = to_json(header);
    // The length field has four bytes, so a longer header could not be described.
    if (header_text.size() > UINT32_MAX) fatal("header json");
    const size_t used = 4 + header_text.size() + content.size();
    // Rounds up to whole blocks: a 200-byte header with 900 bytes of content uses 1104 bytes and
    // is padded to 2048, while exactly 1024 used bytes stay at 1024.
    const size_t padded = std::max<size_t>(1, (used + kEnvelopePadBlock - 1) / kEnvelopePadBlock) * kEnvelopePadBlock;

    // The buffer starts as zeros, so the padding after the content needs no write of its own.
    Bytes plain(padded, 0);
    const auto h = static_cast<uint32_t>(header_text.size());
    plain[0] = static_cast<uint8_t>(h);
    plain[1] = static_cast<uint8_t>(h >> 8);
    plain[2] = static_cast<uint8_t>(h >> 16);
    plain[3] = static_cast<uint8_t>(h >> 24);
    std::memcpy(plain.data() + 4, header_text.data(), header_text.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!content.empty()) std::memcpy(plain.data() + 4 + header_text.size(), content.data(), content.size());

    const Bytes boxed = xchacha_seal(content_key, nonce, envelope_aad(identifier, kind), plain, "envelope encrypt");
    wipe(plain);

    Bytes out;
    out.reserve(5 + nonce.size() + boxed.size());
    out.insert(out.end(), kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    out.push_back(kind);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), boxed.begin(), boxed.end());
    return out;
}

Result<OpenedEnvelope> open_envelope(const Key& content_key, std::string_view identifier,
                                     std::span<const uint8_t> envelope) {
    // This bound keeps the magic comparison, the kind byte and the nonce slice below within the
    // buffer.
    if (envelope.size() < kEnvelopeOverhead) return err("envelope too short");
    if (!std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), envelope.begin())) return err("bad envelope magic");
    // The kind is read before anything is authenticated, but it goes into the associated data, so
    // a changed byte fails at the tag.
    const uint8_t kind = envelope[4];
    auto plain = xchacha_open(content_key, envelope.subspan(5).first<kXNonceBytes>(), envelope_aad(identifier, kind),
                              envelope.subspan(5 + kXNonceBytes));
    if (!plain) return err("envelope authentication failed");
    const Bytes& p = *plain;
    if (p.size() < 4) return err("envelope plaintext truncated");
    // Held in 64 bits so that 4 + h cannot wrap, even for the largest 32-bit length.
    const uint64_t h = uint64_t(p[0]) | (uint64_t(p[1]) << 8) | (uint64_t(p[2]) << 16) | (uint64_t(p[3]) << 24);
    if (4 + h > p.size()) return err("envelope header overruns plaintext");
    auto header = read_header(std::string_view(reinterpret_cast<const char*>(p.data() + 4), h));
    if (!header) return err("bad header: " + header.error());
    // Subtracting cannot go below zero after the check above, whereas adding the header's 64-bit
    // size to 4 + h could wrap. With 1024 bytes of plaintext and a 200-byte header, 820 are
    // available; the size then tells the content from the padding.
    const uint64_t available = p.size() - 4 - h;
    if (header->size > available) return err("envelope content overruns plaintext");
    const auto content_begin = p.begin() + static_cast<std::ptrdiff_t>(4 + h);
    Bytes content(content_begin, content_begin + static_cast<std::ptrdiff_t>(header->size));
    if (sha256_hex(content) != header->sha256) return err("content hash mismatch");
    return OpenedEnvelope{std::move(header).value(), std::move(content)};
}

SealedFile seal_file(const SyncKeys& keys, std::string_view rel_path, std::span<const uint8_t> content,
                     uint64_t mtime_ms) {
    return seal_file(keys, rel_path, content, mtime_ms, sha256_hex(content));
}

// The given hash is not checked against the content: a wrong one still seals, and the blob then
// fails to open with a hash mismatch. The header keeps the path's spelling as given, though the
// identifier comes from its NFC form.
SealedFile seal_file(const SyncKeys& keys, std::string_view rel_path, std::span<const uint8_t> content,
                     uint64_t mtime_ms, std::string sha256) {
    SealedFile out;
    out.identifier = path_id(keys.path_key, rel_path);
    Header header;
    header.v = 1;
    header.path = std::string(rel_path);
    header.mtime_ms = mtime_ms;
    header.size = content.size();
    header.sha256 = std::move(sha256);
    out.envelope = seal_envelope(keys.content_key, out.identifier, kEnvelopeKind, header, content);
    return out;
}

}  // namespace orb::sync
