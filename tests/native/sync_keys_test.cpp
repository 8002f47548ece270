// Sync keys and the primitives under them: published test vectors (RFC 7748, RFC 5869,
// RFC 4231, XChaCha20-Poly1305), Base64, and the credential-store rules for keys.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credential_store.hpp"
#include "sync/crypto.hpp"
#include "sync/keys.hpp"
#include "sync/labels.hpp"

using namespace orb::sync;
using orb::platform::MemoryCredentialStore;

namespace {

// Takes the digits two at a time, so "0b1" gives the single byte 0x0b and a last unpaired digit is
// dropped. A pair such as "zz" makes std::stoi throw, which fails the test that passed it.
Bytes unhex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Needs at least 64 digits: the fixed-size span takes 32 bytes from the decoded buffer without
// checking its length, and digits beyond those are ignored.
Key key_from_hex(std::string_view hex) {
    Bytes b = unhex(hex);
    return Key(std::span<const uint8_t, 32>(b.data(), 32));
}

// Each is 32 bytes as 64 hex digits. Besides the key-pair test, the two secrets serve as
// ready-made notebook keys in the derivation test, where only their being different matters.
const char* kAliceSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* kBobSecret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

}  // namespace

TEST(SyncCrypto, PublishedVectors) {
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex_lower(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 5869 test cases 1 and 3.
    const Bytes ikm(22, 0x0b);
    // 42 bytes are more than one SHA-256 output, so this also covers the second expand round and
    // its cut: 32 bytes from the first round and 10 from the second, 84 hex digits in all.
    EXPECT_EQ(hex_lower(hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(hex_lower(hkdf_sha256(ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // No salt is the same as HashLen zero bytes.
    EXPECT_EQ(hkdf_sha256(ikm, {}, as_bytes("i"), 32), hkdf_sha256(ikm, Bytes(32, 0), as_bytes("i"), 32));
}

TEST(SyncCrypto, XChaCha20Poly1305Vector) {
    const Key key = key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.";
    // The ciphertext, as long as the plain text, with the 16-byte tag (the last literal, 32
    // digits) straight after it. The nonce is not part of the sealed bytes, so opening them needs
    // it passed again along with the same associated data.
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
        "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
        "8b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    std::span<const uint8_t, 24> n(nonce.data(), 24);
    const Bytes boxed = xchacha_seal(key, n, aad, as_bytes(plain), "test");
    EXPECT_EQ(hex_lower(boxed), expected);
    auto opened = xchacha_open(key, n, aad, boxed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_string(*opened), plain);
    // One flipped bit in the ciphertext, with key, nonce and associated data unchanged: the tag no
    // longer matches, and opening must give nothing rather than altered text.
    Bytes bad = boxed;
    bad[3] ^= 1;
    EXPECT_FALSE(xchacha_open(key, n, aad, bad).has_value());
}

TEST(SyncCrypto, Base64CanonicalForm) {
    EXPECT_EQ(base64_encode(as_bytes("")), "");
    EXPECT_EQ(base64_encode(as_bytes("f")), "Zg==");
    EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(as_bytes("foobar")), "Zm9vYmFy");
    // Lengths 0 to 6 cover each remainder modulo 3 twice or more, and so endings with no, one and
    // two padding signs.
    for (const char* text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto decoded = base64_decode(base64_encode(as_bytes(text)));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(to_string(*decoded), text);
    }
    // Symbols are reported as decimal byte values (61 is '=') and offsets count from 0. The last
    // two cases hold unused bits that are not zero: in "Zh==" the 'h' stands for 33, binary
    // 100001, but one byte uses only its top two bits, so "Zg==" is the one accepted spelling. In
    // "Zm9=" the '9' is 61, binary 111101, whose low two bits should be zero.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg===", "Invalid symbol 61, offset 4."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zg=a", "Invalid symbol 97, offset 3."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(SyncKeys, X25519PublicKeysMatchRfc7748) {
    EXPECT_EQ(hex_lower(x25519_public_key(key_from_hex(kAliceSecret))), kAlicePublic);
    EXPECT_EQ(hex_lower(x25519_public_key(key_from_hex(kBobSecret))), kBobPublic);

    MemoryCredentialStore store;
    // With nothing stored the call succeeds and holds no value, which keeps "no device key yet"
    // apart from a store that failed.
    auto none = device_pubkey(store);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // The secret goes in as plain hex, past any key helper, so this also pins the stored form that
    // device_pubkey reads.
    ASSERT_TRUE(store.write(kKeyService, kDeviceSecretAccount, kAliceSecret).ok());
    auto pub = device_pubkey(store);
    ASSERT_TRUE(pub.ok()) << pub.error();
    EXPECT_EQ(**pub, base64_encode(unhex(kAlicePublic)));
    // 32 bytes make 11 Base64 groups of four characters, the last one ending in a single '='.
    EXPECT_EQ((*pub)->size(), 44u);

    // A new pair keeps the secret as drawn; the public key is that of the clamped secret.
    const DeviceKeypair pair = new_device_keypair();
    EXPECT_EQ(pair.public_key, x25519_public_key(pair.secret));
    EXPECT_FALSE(pair.secret == new_device_keypair().secret);
}

TEST(SyncKeys, StoreLoadAndDelete) {
    MemoryCredentialStore store;
    Key key;
    // The bytes run from 0xA0 to 0xBF, all different, so a swapped, reversed or lost byte would
    // show in the comparison below.
    for (size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(store_key(kNotebookKeyAccount, key, store).ok());
    auto stored = store.read(kKeyService, kNotebookKeyAccount);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, hex_lower(key.span()));
    EXPECT_EQ((*stored)->size(), 64u);
    auto loaded = load_key(kNotebookKeyAccount, store);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(**loaded == key);

    ASSERT_TRUE(delete_key(kNotebookKeyAccount, store).ok());
    ASSERT_TRUE(delete_key(kNotebookKeyAccount, store).ok());  // absent: still fine
    auto gone = load_key(kNotebookKeyAccount, store);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());

    // A locked store is an error with its own text, never "no key".
    store.set_failure("Couldn't access platform secure storage: the collection is locked");
    auto locked = load_key(kNotebookKeyAccount, store);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "Couldn't access platform secure storage: the collection is locked");
    // The failure set above still holds: deriving, storing and deleting must report it too, or a
    // caller would take a key for saved or removed when it was not.
    EXPECT_FALSE(device_pubkey(store).ok());
    EXPECT_FALSE(store_key(kNotebookKeyAccount, key, store).ok());
    EXPECT_FALSE(delete_key(kNotebookKeyAccount, store).ok());
}

TEST(SyncKeys, StoredTextRules) {
    const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // White space around the text is dropped before digits are counted. An odd count is reported
    // before a wrong length: 63 digits are "odd", while 62 (31 bytes) and 66 (33 bytes) are a bad
    // length. In the last case the two-byte character replaces two digits, so the byte count stays
    // at 64 and the error must name the whole character, not half of it.
    struct Case {
        std::string text;
        const char* error;  // nullptr: loads as hex64
    } cases[] = {
        {hex64, nullptr},
        {hex64 + "\n", nullptr},
        {"  " + hex64 + " \t", nullptr},
        {"\xE2\x80\x83" + hex64 + "\xC2\xA0", nullptr},  // Unicode white space
        {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", nullptr},
        {hex64.substr(0, 63), "Odd number of digits"},
        {hex64.substr(0, 62), "bad key length in keychain"},
        {hex64 + "00", "bad key length in keychain"},
        {"", "bad key length in keychain"},
        {"00112g" + hex64.substr(6), "Invalid character 'g' at position 5"},
        {"zz" + hex64.substr(2), "Invalid character 'z' at position 0"},
        {"\xC3\xA9" + hex64.substr(2), "Invalid character '\xC3\xA9' at position 0"},
    };
    const Key expected = key_from_hex(hex64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryCredentialStore store;
        // Written directly to the store, since store_key writes only well-formed lowercase hex and
        // could not produce these texts.
        ASSERT_TRUE(store.write(kKeyService, kNotebookKeyAccount, c.text).ok());
        auto r = load_key(kNotebookKeyAccount, store);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error();
            ASSERT_TRUE(r->has_value());
            EXPECT_TRUE(**r == expected);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(SyncKeys, DerivedKeysAreDistinctAndStable) {
    const Key nk = key_from_hex(kAliceSecret);
    // Derived twice from the same notebook key: the results must agree, or text sealed under one
    // derivation could not be opened under the next.
    const SyncKeys a = derive_sync_keys(nk);
    const SyncKeys b = derive_sync_keys(nk);
    EXPECT_TRUE(a.content_key == b.content_key);
    EXPECT_TRUE(a.path_key == b.path_key);
    EXPECT_FALSE(a.content_key == a.path_key);
    EXPECT_FALSE(a.content_key == nk);
    EXPECT_FALSE(a.path_key == nk);
    // HKDF-SHA-256 without salt, info = the label.
    EXPECT_EQ(hex_lower(a.content_key.span()), hex_lower(hkdf_sha256(nk.span(), {}, as_bytes(content_label), 32)));
    EXPECT_EQ(hex_lower(a.path_key.span()), hex_lower(hkdf_sha256(nk.span(), {}, as_bytes(path_label), 32)));
    EXPECT_FALSE(derive_sync_keys(key_from_hex(kBobSecret)).content_key == a.content_key);
}

TEST(SyncKeys, LabelsAreDistinct) {
    const std::string_view labels[] = {content_label,       path_label,         escrow_key_label, escrow_label,
                                       enroll_request_label, enroll_grant_label, envelope_label};
    // Compares each pair once, 21 pairs for the 7 labels. For the content and path keys the label
    // is the only input that differs, so equal labels there would give equal keys.
    for (size_t i = 0; i < std::size(labels); ++i) {
        for (size_t j = i + 1; j < std::size(labels); ++j) EXPECT_NE(labels[i], labels[j]);
    }
}

// The Secret Service itself; runs inside tests/env/desktop-session with ORBELIN_REAL_KEYRING=1.
TEST(SyncKeys, RealKeyringRoundTrip) {
    const char* flag = std::getenv("ORBELIN_REAL_KEYRING");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "set ORBELIN_REAL_KEYRING=1 inside a desktop session";
    auto& store = orb::platform::credential_store();
    // An account name of its own keeps this test away from the entry under kNotebookKeyAccount in
    // the real keyring.
    const std::string account = "sync-core-test-key";
    const Key key = new_device_keypair().secret;
    // Clears what an earlier run may have left when it stopped at a failed assertion before its
    // own delete. It succeeds when there is nothing to remove, so a first run passes too.
    ASSERT_TRUE(delete_key(account, store).ok());
    auto before = load_key(account, store);
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_FALSE(before->has_value());
    ASSERT_TRUE(store_key(account, key, store).ok());
    auto loaded = load_key(account, store);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(**loaded == key);
    ASSERT_TRUE(delete_key(account, store).ok());
    auto after = load_key(account, store);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_FALSE(after->has_value());
}
