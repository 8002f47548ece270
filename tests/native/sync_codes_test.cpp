// Pairing and recovery codes, the recovery escrow and the enrollment messages.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "sync/codes.hpp"
#include "sync/crypto.hpp"
#include "sync/enroll.hpp"

using namespace orb::sync;

namespace {

// A fixed key that differs by seed: byte i is seed + 7i modulo 256, so seed 3 gives 3, 10, 17 and
// so on. Two seeds less than 256 apart differ in every byte.
Key test_key(uint8_t seed) {
    Key k;
    for (size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return k;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(SyncCodes, DisplayForms) {
    // Six groups of four and one of two make 26 characters; with six dashes that is 32. The
    // pattern leaves out 0, 1, I, L and O.
    const std::regex recovery("^([2-9A-HJKMNP-Z]{4}-){6}[2-9A-HJKMNP-Z]{2}$");
    for (int i = 0; i < 50; ++i) {
        const std::string code = new_recovery_code();
        EXPECT_EQ(code.size(), 32u);
        EXPECT_TRUE(std::regex_match(code, recovery)) << code;
    }
    EXPECT_EQ(format_device_code("ABCD", "EFGHJKMNPQRS"), "ABCD-EFGH-JKMN-PQRS");
    // The last group takes what is left over, here a single character.
    EXPECT_EQ(chunk_code("ABCDEFGHJ"), (std::vector<std::string>{"ABCD", "EFGH", "J"}));
    EXPECT_TRUE(chunk_code("").empty());
    EXPECT_EQ(normalize_code(""), "");
    // Lower-case letters are dropped like any other character outside the alphabet, so input as
    // typed has to be upper-cased first. Here a, b, the dash, the space, 0, 1, I, L and O go,
    // leaving CD9.
    EXPECT_EQ(normalize_code("ab-CD 01ILO9"), "CD9");  // no case change of its own
}

TEST(SyncCodes, RandomCodeUsesTheWholeAlphabetEvenly) {
    const size_t per_char = 2000;
    const std::string code = random_code(per_char * code_alphabet.size());
    std::map<char, size_t> counts;
    for (char c : code) ++counts[c];
    // Together with the lookup below, this proves that every character of the alphabet occurs and
    // no other does.
    ASSERT_EQ(counts.size(), code_alphabet.size());
    for (const auto& [c, n] : counts) {
        EXPECT_NE(code_alphabet.find(c), std::string_view::npos);
        // The standard deviation is about 44; this bound is more than ten of them.
        EXPECT_GT(n, per_char - 500) << c;
        EXPECT_LT(n, per_char + 500) << c;
    }
}

TEST(SyncCodes, ParseDeviceCode) {
    // After upper-casing and dropping, exactly 16 characters must remain: 4 for the handle and 12
    // for the secret. A trailing 0 or 1 is dropped and does no harm, while "see" adds three and
    // makes 19. The code with I, L and O shrinks to 13.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"ABCD-EFGH-JKMN-PQRS", true},
        {"abcd-efgh-jkmn-pqrs", true},
        {"abcd efgh jkmn pqrs", true},
        {"ABCDEFGHJKMNPQRS", true},
        {"  ABCD-EFGH-JKMN-PQRS-0", true},
        {"ABCD-EFGH-JKMN-PQRS-1", true},
        {"ABCD-EFGH-JKMN-PQR", false},      // one missing
        {"ABCD-EFGH-JKMN-PQRS-T", false},   // one extra
        {"ABCD-EFGH-IJKL-MNOP", false},     // I, L and O are dropped
        {"see ABCD-EFGH-JKMN-PQRS", false}, // the extra letters of the alphabet count
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_device_code(c.text);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->handle, "ABCD");
            EXPECT_EQ(r->secret, "EFGHJKMNPQRS");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "that doesn't look like a device code");
        }
    }
    // Full upper-casing: "ß" becomes "SS", "ﬆ" becomes "ST".
    auto sharp = parse_device_code("abcd-efgh-jkmn-pq\xC3\x9F");
    // Only 15 characters were typed, and the sixteenth comes from the "SS". The length must
    // therefore be checked after upper-casing.
    ASSERT_TRUE(sharp.ok()) << sharp.error();
    EXPECT_EQ(sharp->secret, "EFGHJKMNPQSS");
    // The accented letter upper-cases to one outside the alphabet and is dropped.
    EXPECT_EQ(code_from_typed("\xEF\xAC\x86\xC3\xA9z"), "STZ");
}

TEST(SyncEscrow, OpensWithTheCodeAsTyped) {
    const Key nk = test_key(3);
    const std::string code = new_recovery_code();
    const Bytes escrow = escrow_encrypt(nk, code);
    ASSERT_EQ(escrow.size(), kEscrowBytes);

    std::string no_dashes = code;
    std::erase(no_dashes, '-');
    std::string spaced = code;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    // All of these must lead to the same key, so the code is normalized before the key is derived
    // from it.
    for (const std::string& typed : {code, lower(code), no_dashes, lower(no_dashes), " " + spaced + "\n"}) {
        SCOPED_TRACE(typed);
        auto opened = escrow_decrypt(escrow, typed);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_TRUE(*opened == nk);
    }

    // Two escrows of one key under one code differ, and both open.
    const Bytes again = escrow_encrypt(nk, code);
    // The nonce stored in front of the box is new each time, so equal input doesn't give equal
    // bytes.
    EXPECT_NE(again, escrow);
    EXPECT_TRUE(escrow_decrypt(again, code).ok());
}

TEST(SyncEscrow, Failures) {
    const Key nk = test_key(9);
    const std::string code = "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-34";
    const Bytes escrow = escrow_encrypt(nk, code);

    // A box needs at least 40 bytes, a 24-byte nonce and a 16-byte tag. At 39 the length check
    // refuses it; at 40 it goes on to decryption and fails there.
    EXPECT_EQ(escrow_decrypt(std::span(escrow).first(39), code).error(), "escrow blob too short");
    EXPECT_EQ(escrow_decrypt(std::span(escrow).first(40), code).error(), "wrong recovery code");
    // A missing or changed character gives another key, and that can't be told apart from a
    // damaged box, so the text is the same.
    EXPECT_EQ(escrow_decrypt(escrow, "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-3").error(), "wrong recovery code");
    EXPECT_EQ(escrow_decrypt(escrow, "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-35").error(), "wrong recovery code");
    Bytes damaged = escrow;
    // Byte 30 lies behind the 24-byte nonce, in the sealed part, where one flipped bit is enough
    // to fail authentication.
    damaged[30] ^= 0x40;
    EXPECT_EQ(escrow_decrypt(damaged, code).error(), "wrong recovery code");

    // A box that opens but holds no 32-byte key.
    std::array<uint8_t, 24> nonce{};
    // Sealed by hand with the right key and label, so authentication succeeds and only the check
    // of the 31-byte content can fail.
    const Bytes inner = xchacha_seal(escrow_key_from_code(code), nonce, as_bytes(escrow_label), Bytes(31, 1), "test");
    Bytes short_payload(nonce.begin(), nonce.end());
    short_payload.insert(short_payload.end(), inner.begin(), inner.end());
    EXPECT_EQ(escrow_decrypt(short_payload, code).error(), "bad escrow payload");

    // An enrollment box under the same key does not pass for an escrow.
    const Bytes other = enroll_encrypt(escrow_key_from_code(code), enroll_grant_label, nk.span());
    // The key is the right one here; the label, which is authenticated with the box, is what
    // differs.
    EXPECT_EQ(escrow_decrypt(other, code).error(), "wrong recovery code");
}

TEST(SyncEnroll, MessagesAndLabels) {
    const Key key = test_key(42);
    const std::string plain = R"({"name":"Pad","pubkey":"pk","platform":"linux"})";
    const Bytes request = enroll_encrypt(key, enroll_request_label, as_bytes(plain));
    EXPECT_EQ(request.size(), kSealedOverheadBytes + plain.size());
    auto opened = enroll_decrypt(key, enroll_request_label, request);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(to_string(*opened), plain);

    // The label ties a message to its direction: a request can't be opened as a grant, nor a grant
    // as a request.
    EXPECT_EQ(enroll_decrypt(key, enroll_grant_label, request).error(), "enrollment message failed to authenticate");
    const Bytes grant = enroll_encrypt(key, enroll_grant_label, as_bytes(plain));
    EXPECT_EQ(enroll_decrypt(key, enroll_request_label, grant).error(), "enrollment message failed to authenticate");
    EXPECT_EQ(enroll_decrypt(test_key(43), enroll_grant_label, grant).error(),
              "enrollment message failed to authenticate");

    EXPECT_EQ(enroll_decrypt(key, enroll_grant_label, std::span(grant).first(39)).error(), "enrollment message too short");
    const Bytes empty = enroll_encrypt(key, enroll_grant_label, {});
    // An empty message is nothing but overhead, which makes 40 the smallest valid size. It opens
    // as an empty success, not as an error.
    ASSERT_EQ(empty.size(), 40u);
    auto nothing = enroll_decrypt(key, enroll_grant_label, empty);
    ASSERT_TRUE(nothing.ok()) << nothing.error();
    EXPECT_TRUE(nothing->empty());
}

TEST(SyncEnroll, DeriveEnrollKey) {
    Bytes salt(16);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
    auto a = derive_enroll_key("EFGHJKMNPQRS", salt);
    auto b = derive_enroll_key("EFGHJKMNPQRS", salt);
    ASSERT_TRUE(a.ok() && b.ok());
    // Both devices have to reach the same key from the same secret and salt, so nothing random may
    // enter here.
    EXPECT_TRUE(*a == *b);
    Bytes other_salt = salt;
    // One changed bit in the salt, or one changed character in the secret, must give a different
    // key.
    other_salt[0] ^= 1;
    EXPECT_FALSE(*derive_enroll_key("EFGHJKMNPQRS", other_salt) == *a);
    EXPECT_FALSE(*derive_enroll_key("EFGHJKMNPQRT", salt) == *a);

    // Lengths of 0 and 7 are too short and 65 is too long; 12 lies between those limits and is
    // refused by the exact 16-byte rule instead.
    EXPECT_EQ(derive_enroll_key("EFGHJKMNPQRS", {}).error(), "salt is too short");
    EXPECT_EQ(derive_enroll_key("EFGHJKMNPQRS", Bytes(7)).error(), "salt is too short");
    EXPECT_EQ(derive_enroll_key("EFGHJKMNPQRS", Bytes(65)).error(), "salt is too long");
    EXPECT_EQ(derive_enroll_key("EFGHJKMNPQRS", Bytes(12)).error(), "salt must be 16 bytes");
}
