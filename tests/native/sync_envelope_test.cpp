// The envelope (sizes, tampering, the order of the opening checks) and path identifiers.
#include <gtest/gtest.h>

#include <cstring>

#include "sync/crypto.hpp"
#include "sync/envelope.hpp"
#include "sync/labels.hpp"

using namespace orb::sync;

namespace {

// The bytes run 1, 4, 7 up to 94, so every call derives the same keys and a test may call this
// again for an equal set.
SyncKeys test_keys() {
    Key nk;
    for (size_t i = 0; i < 32; ++i) nk.bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    return derive_sync_keys(nk);
}

// An envelope around an arbitrary padded plaintext, for the checks after authentication.
Bytes raw_envelope(const Key& key, const std::string& id, uint8_t kind, const Bytes& plain) {
    std::array<uint8_t, 24> nonce{};
    random_bytes(nonce);
    // The layout is 4 bytes of magic, 1 of kind, 24 of nonce and then the sealed box with its
    // 16-byte tag: 45 bytes around an empty plaintext. The id is not stored, it enters only
    // through the associated data.
    Bytes out(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    out.push_back(kind);
    out.insert(out.end(), nonce.begin(), nonce.end());
    const Bytes boxed = xchacha_seal(key, nonce, envelope_aad(id, kind), plain, "test");
    out.insert(out.end(), boxed.begin(), boxed.end());
    return out;
}

// Builds the plaintext by hand, so that the length field, header and content can contradict each
// other in ways seal_file would not produce.
Bytes plaintext_with(const std::string& header, const std::string& content, size_t pad_to = 0) {
    Bytes p;
    const auto h = static_cast<uint32_t>(header.size());
    // The header length goes first, low byte first: a header of 300 bytes gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(h >> (8 * i)));
    p.insert(p.end(), header.begin(), header.end());
    p.insert(p.end(), content.begin(), content.end());
    // Grows only; an unconditional resize would cut off content when pad_to is 0 or too small.
    if (p.size() < pad_to) p.resize(pad_to, 0);
    return p;
}

}  // namespace

TEST(SyncEnvelope, SizesAndRoundTrip) {
    const SyncKeys keys = test_keys();
    const SealedFile hello = seal_file(keys, "Journal/a.md", as_bytes("hello"), 1700000000000);
    // 45 bytes of framing plus a plaintext padded to 1024. Empty content further down gives the
    // same 1069, so the size does not tell short notes apart.
    EXPECT_EQ(hello.envelope.size(), 1069u);
    EXPECT_EQ(hello.identifier, path_id(keys.path_key, "Journal/a.md"));
    EXPECT_EQ(std::string(hello.envelope.begin(), hello.envelope.begin() + 4), "OSE1");
    EXPECT_EQ(hello.envelope[4], 1);

    auto opened = open_envelope(keys.content_key, hello.identifier, hello.envelope);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(to_string(opened->content), "hello");
    EXPECT_EQ(opened->header, (Header{1, "Journal/a.md", 1700000000000, 5, sha256_hex(std::string_view("hello"))}));

    // Length field, header and content of exactly 1024 bytes, then one byte more.
    const Header probe{1, "Journal/a.md", 1, 0, sha256_hex(std::string_view(""))};
    // The probe's size is 0 and so takes one digit. Its hash is that of empty content, which does
    // no harm here, as every hash has 64 digits.
    const size_t header_len = to_json(probe).size();
    // The header's size grows by digits with the content; find the content length that fills 1024.
    size_t fill = 1024 - 4 - header_len;
    // A three-digit size makes the header 2 bytes longer than the probe's, so the first round
    // finds 1026 used bytes and takes 2 off; the second finds 1024 and stops.
    for (int tries = 0; tries < 4; ++tries) {
        Header h = probe;
        h.size = fill;
        const size_t used = 4 + to_json(h).size() + fill;
        if (used == 1024) break;
        fill -= used - 1024;
    }
    const std::string exact(fill, 'x');
    const SealedFile full = seal_file(keys, "Journal/a.md", as_bytes(exact), 1);
    EXPECT_EQ(full.envelope.size(), 45u + 1024u);
    // An exactly full 1024 gets no further padding, while 1025 bytes are padded to 2048, which
    // makes 2093 with the framing.
    const SealedFile over = seal_file(keys, "Journal/a.md", as_bytes(exact + "y"), 1);
    EXPECT_EQ(over.envelope.size(), 45u + 2048u);
    EXPECT_EQ(over.envelope.size(), 2093u);
    EXPECT_EQ(to_string(open_envelope(keys.content_key, over.identifier, over.envelope)->content), exact + "y");

    // Empty content, and a fresh nonce for every sealing.
    const SealedFile empty = seal_file(keys, "a", {}, 0);
    EXPECT_EQ(empty.envelope.size(), 1069u);
    const SealedFile again = seal_file(keys, "Journal/a.md", as_bytes("hello"), 1700000000000);
    EXPECT_NE(again.envelope, hello.envelope);
    EXPECT_EQ(open_envelope(keys.content_key, again.identifier, again.envelope)->content, opened->content);
}

TEST(SyncEnvelope, AnyChangedByteFailsAuthentication) {
    const SyncKeys keys = test_keys();
    const SealedFile sealed = seal_file(keys, "Journal/a.md", as_bytes("hello"), 5);
    // Starts behind the magic, since a change there ends in its own error. Byte 4 is the kind,
    // covered as associated data, followed by the nonce and the box with its tag.
    for (size_t i = 4; i < sealed.envelope.size(); ++i) {
        Bytes bad = sealed.envelope;
        bad[i] ^= 0x01;
        auto r = open_envelope(keys.content_key, sealed.identifier, bad);
        ASSERT_FALSE(r.ok()) << "byte " << i;
        ASSERT_EQ(r.error(), "envelope authentication failed") << "byte " << i;
    }
    Bytes cut = sealed.envelope;
    // One byte less still leaves 1068, well above the 45-byte minimum, so the failure comes from
    // the tag and not from the length check.
    cut.pop_back();
    EXPECT_EQ(open_envelope(keys.content_key, sealed.identifier, cut).error(), "envelope authentication failed");
    EXPECT_EQ(open_envelope(keys.content_key, path_id(keys.path_key, "Journal/b.md"), sealed.envelope).error(),
              "envelope authentication failed");
    EXPECT_EQ(open_envelope(keys.path_key, sealed.identifier, sealed.envelope).error(), "envelope authentication failed");
}

TEST(SyncEnvelope, ChecksRunInOrder) {
    const SyncKeys keys = test_keys();
    const Key& k = keys.content_key;
    const std::string id = path_id(keys.path_key, "a.md");
    const std::string good_hash = sha256_hex(std::string_view("abc"));
    auto header = [](const std::string& size, const std::string& sha) {
        return R"({"v":1,"path":"a.md","mtime_ms":1,"size":)" + size + R"(,"sha256":")" + sha + R"("})";
    };
    Bytes bad_magic = raw_envelope(k, id, 1, plaintext_with(header("3", good_hash), "abc", 1024));
    bad_magic[0] = 'X';
    Bytes overlong_header = plaintext_with(header("3", good_hash), "abc");
    // The low byte of the length field: the header now claims 255 bytes, while the whole unpadded
    // plaintext has 126. With padding to 1024 the claim would fit and another check would fail.
    overlong_header[0] = 0xff;

    // The rows follow the order of the checks: length, magic, authentication, length field,
    // header, content size, hash. The largest u64 as size must count as an overrun too; added to
    // an offset without care it would wrap round to a small number. The hash is compared by case,
    // so upper-case digits do not match.
    struct Case {
        const char* name;
        Bytes envelope;
        const char* error;
    } cases[] = {
        {"44 bytes", Bytes(44, 0), "envelope too short"},
        {"45 bytes, wrong magic", Bytes(45, 0), "bad envelope magic"},
        {"wrong magic", bad_magic, "bad envelope magic"},
        {"45 bytes, right magic", [] { Bytes b(45, 0); std::memcpy(b.data(), "OSE1", 4); return b; }(),
         "envelope authentication failed"},
        {"empty plaintext", raw_envelope(k, id, 1, {}), "envelope plaintext truncated"},
        {"3-byte plaintext", raw_envelope(k, id, 1, Bytes(3, 0)), "envelope plaintext truncated"},
        {"header overruns", raw_envelope(k, id, 1, overlong_header), "envelope header overruns plaintext"},
        {"bad header", raw_envelope(k, id, 1, plaintext_with(R"({"v":1})", "", 1024)),
         "bad header: missing field `path` at line 1 column 7"},
        {"header not json", raw_envelope(k, id, 1, plaintext_with("{]", "", 1024)),
         "bad header: key must be a string at line 1 column 2"},
        {"content overruns", raw_envelope(k, id, 1, plaintext_with(header("2000", good_hash), "abc", 1024)),
         "envelope content overruns plaintext"},
        {"size at the top of u64", raw_envelope(k, id, 1, plaintext_with(header("18446744073709551615", good_hash), "abc", 1024)),
         "envelope content overruns plaintext"},
        {"upper-case hash", raw_envelope(k, id, 1, plaintext_with(header("3", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), "abc", 1024)),
         "content hash mismatch"},
        {"another content", raw_envelope(k, id, 1, plaintext_with(header("3", good_hash), "abd", 1024)),
         "content hash mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = open_envelope(k, id, c.envelope);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }

    // Any kind byte opens once it authenticates; padding is not examined, nor v and path.
    Bytes odd = plaintext_with(R"({"v":9,"path":"other.md","mtime_ms":1,"size":3,"sha256":")" + good_hash + "\"}", "abc", 1024);
    // The last of the 1024 bytes lies far behind the three bytes of content, so this alters
    // padding alone.
    odd.back() = 0x55;
    auto opened = open_envelope(k, id, raw_envelope(k, id, 7, odd));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(to_string(opened->content), "abc");
    EXPECT_EQ(opened->header.path, "other.md");
}

TEST(SyncEnvelope, PathIdentifiers) {
    const SyncKeys keys = test_keys();
    // The same visible name in two encodings: one code point for the accented letter here, a plain
    // e followed by a combining accent below. Both must lead to one blob, or two devices could
    // file the same note twice.
    const std::string nfc_path = "Journal/caf\xC3\xA9.md";
    const std::string nfd_path = "Journal/cafe\xCC\x81.md";
    const std::string id = path_id(keys.path_key, nfc_path);
    EXPECT_EQ(id, path_id(keys.path_key, nfd_path));
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id is the HMAC over the composed spelling, 32 bytes written as 64 lower-case hex digits.
    // It changes with the key, and a name without the accent is a different path.
    EXPECT_EQ(id, hex_lower(hmac_sha256(keys.path_key.span(), as_bytes(nfc_path))));
    EXPECT_NE(id, path_id(test_keys().content_key, nfc_path));
    EXPECT_NE(id, path_id(keys.path_key, "Journal/cafe.md"));

    // The header keeps the caller's spelling; the envelope opens under either spelling's id.
    const SealedFile sealed = seal_file(keys, nfd_path, as_bytes("x"), 1);
    EXPECT_EQ(sealed.identifier, id);
    EXPECT_EQ(open_envelope(keys.content_key, id, sealed.envelope)->header.path, nfd_path);

    const Bytes aad = envelope_aad(id, 1);
    // 15 bytes of label, 64 of identifier and 1 of kind. This is what ties an envelope to its path
    // and kind.
    EXPECT_EQ(aad.size(), 80u);
    EXPECT_EQ(std::string(aad.begin(), aad.begin() + 15), envelope_label);
    EXPECT_EQ(aad.back(), 1);
}
