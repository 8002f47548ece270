// The updater: Minisign verification, version comparison, and check -> download -> install
// against a fake update server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "../fakes/update_server.hpp"
#include "platform/updater.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the updater end to end with keys and signatures made on the spot. Signer produces
// Minisign public keys and signatures in the encoded forms the updater takes, so a test can sign
// the right bytes, other bytes, or with another key. The plain tests feed these and version
// strings directly to the parsing, verifying and comparing functions. The UpdaterFlow tests
// publish a manifest and a release on the fake server, then go through check, download and install
// in that order, passing on the rid that check returned, and look at the program file on disk.
std::string b64(const std::string& bin) {
    // The length libsodium reports counts a terminating NUL, which the resize below drops again;
    // left in, it would end up inside the joined file text.
    std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A Minisign key pair and signer of our own.
struct Signer {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Eight bytes, none of them zero, so building the string from a C literal keeps them all.
    std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

    Signer() {
        // sodium_init returns 1 when the library is already set up, as with a second Signer in one
        // process, so only a negative result is a failure.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    std::string sign_raw(const std::string& m) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
        // The length is passed explicitly because a signature may contain zero bytes.
        return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    }
    // Base64 of the public-key file, as the build option holds it.
    std::string pubkey_option() const {
        // The inner payload is 2 bytes of algorithm tag, 8 of key id and 32 of key, 42 in all, or
        // 56 base64 characters. The whole two-line text is then encoded once more.
        const std::string file = "untrusted comment: minisign public key 0102\n" +
                                 b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
        return b64(file);
    }
    // Base64 of the signature file, as a manifest carries it.
    std::string signature(const std::string& data, bool prehashed = true, const std::string& id = "") const {
        std::string message = data;
        if (prehashed) {
            unsigned char h[64];
            crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
            message.assign(reinterpret_cast<char*>(h), 64);
        }
        const std::string sig = sign_raw(message);
        const std::string tc = "timestamp:1700000000\tfile:orbelin";
        // The second signature covers the raw first signature followed by the trusted comment,
        // without its "trusted comment: " label, which binds the comment to this signature.
        const std::string global = sign_raw(sig + tc);
        const std::string file = "untrusted comment: signature from minisign secret key\n" +
                                 b64(std::string(prehashed ? "ED" : "Ed") + (id.empty() ? key_id : id) + sig) + "\n" +
                                 "trusted comment: " + tc + "\n" + b64(global) + "\n";
        return b64(file);
    }
};

TEST(BridgeUpdater, MinisignBothFormsAndTampering) {
    Signer s;
    auto key = orb::platform::parse_minisign_public_key(s.pubkey_option());
    ASSERT_TRUE(key.ok()) << key.error();
    const std::string data = "release bytes";
    EXPECT_TRUE(orb::platform::minisign_verify(*key, s.signature(data, true), data).ok());
    EXPECT_TRUE(orb::platform::minisign_verify(*key, s.signature(data, false), data).ok());
    EXPECT_FALSE(orb::platform::minisign_verify(*key, s.signature(data), data + "!").ok());
    // The signature bytes are still good for this key and data, so only the comparison of key ids
    // can reject this one.
    EXPECT_FALSE(orb::platform::minisign_verify(*key, s.signature(data, true, "ZZZZZZZZ"), data).ok());
    EXPECT_FALSE(orb::platform::minisign_verify(*key, "not a signature", data).ok());
    Signer other;
    EXPECT_FALSE(orb::platform::minisign_verify(*key, other.signature(data), data).ok());  // same id, other key
    EXPECT_FALSE(orb::platform::parse_minisign_public_key("").ok());
    EXPECT_FALSE(orb::platform::parse_minisign_public_key(b64("garbage")).ok());
}

TEST(BridgeUpdater, VersionComparison) {
    // The pairs pin down numeric order (9 is below 15, beta.2 below beta.11), an accepted leading
    // "v", a release above its own pre-release, ignored build metadata, and a numeric pre-release
    // part ranking below a word.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"0.2.16", "0.2.15", 1}, {"0.2.15", "0.2.15", 0}, {"v0.3.0", "0.2.15", 1}, {"0.2.9", "0.2.15", -1},
                 {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0", "1.0.0-rc.1", 1}, {"0.2.15+build7", "0.2.15", 0},
                 {"1.0.0-alpha", "1.0.0-1", 1}};
    for (const auto& c : cases) {
        auto r = orb::platform::compare_versions(c.a, c.b);
        ASSERT_TRUE(r.ok()) << c.a;
        // Reduces the result to -1, 0 or 1, so the comparison may return any magnitude: 5 gives 1
        // - 0 = 1.
        EXPECT_EQ((*r > 0) - (*r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_FALSE(orb::platform::compare_versions("1.2", "0.2.15").ok());
    EXPECT_FALSE(orb::platform::compare_versions("latest", "0.2.15").ok());
}

// GoogleTest builds a new fixture for each test, so the folder, server and key pair are not shared
// between tests.
class UpdaterFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/orb-updater-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        program_ = fs::path(dir_) / "orbelin";
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // test body runs.
        std::ofstream(program_) << "old program";
    }
    void TearDown() override { fs::remove_all(dir_); }

    orb::platform::UpdaterConfig config(const std::string& pubkey) {
        orb::platform::UpdaterConfig c;
        c.endpoint = server_.url("/updater.json");
        c.pubkey = pubkey;
        c.current_version = "0.2.15";
        c.allow_plain_http = true;
        c.install_path = program_.string();
        return c;
    }
    // The signature is passed separately from the bytes, so a test can publish a release whose
    // signature belongs to something else.
    void publish(const std::string& version, const std::string& bytes, const std::string& signature) {
        server_.put("/release.bin", bytes);
        json m = {{"version", version},
                  {"notes", "fixes"},
                  {"pub_date", "2025-01-01T00:00:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", server_.url("/release.bin")}, {"signature", signature}}}}}};
        server_.put("/updater.json", m.dump());
    }
    std::string program_text() {
        std::ifstream in(program_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    orb::fakes::UpdateServer server_;
    std::string dir_;
    fs::path program_;
    Signer signer_;
};

TEST_F(UpdaterFlow, NoKeyFailsClosedWithoutARequest) {
    orb::platform::Updater u(config(""));
    auto r = u.check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Update checks are disabled: this build has no updater public key configured.");
    // The count shows that the refusal comes before any network traffic, not after a manifest was
    // fetched.
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(UpdaterFlow, BadSignatureRefusesToInstall) {
    // The signature is well formed and made by the configured key, but over other bytes. The check
    // therefore still succeeds, and the mismatch surfaces only in the download.
    publish("0.3.0", "new program", signer_.signature("something else"));
    orb::platform::Updater u(config(signer_.pubkey_option()));
    auto r = u.check();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->is_object());
    EXPECT_EQ((*r)["version"], "0.3.0");
    const auto rid = (*r)["rid"].get<std::uint64_t>();
    auto d = u.download(rid);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("does not verify"), std::string::npos);
    // A failed download must leave nothing to install under the same rid.
    EXPECT_FALSE(u.install(rid).ok());
    EXPECT_EQ(program_text(), "old program");
}

TEST_F(UpdaterFlow, VerifiedReleaseReplacesTheProgramFile) {
    publish("0.3.0", "new program", signer_.signature("new program"));
    orb::platform::Updater u(config(signer_.pubkey_option()));
    auto r = u.check();
    ASSERT_TRUE(r.ok()) << r.error();
    const auto rid = (*r)["rid"].get<std::uint64_t>();
    ASSERT_TRUE(u.download(rid).ok());
    ASSERT_TRUE(u.install(rid).ok());
    EXPECT_EQ(program_text(), "new program");
    // The old file was created through a stream, without an execute bit, so the bit has to come
    // from the install.
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(UpdaterFlow, SameOrOlderVersionIsNoUpdateAndPlainHttpElsewhereIsRefused) {
    publish("0.2.15", "x", signer_.signature("x"));
    orb::platform::Updater same(config(signer_.pubkey_option()));
    auto r = same.check();
    ASSERT_TRUE(r.ok()) << r.error();
    // Having no update is a success with a null value, distinct from an error.
    EXPECT_TRUE(r->is_null());

    auto c = config(signer_.pubkey_option());
    // The same server and manifest were accepted just above, so this flag alone causes the
    // refusal.
    c.allow_plain_http = false;
    orb::platform::Updater strict(c);
    EXPECT_FALSE(strict.check().ok());
}

}  // namespace
