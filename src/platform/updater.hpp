// The self-updater: a JSON manifest over HTTPS, version comparison, download, Minisign
// (Ed25519) verification against the build's public key, and replacing the program file.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}
// or the same keys "url" and "signature" at the top. `signature` is the Base64 text of a
// Minisign signature file (or that file's text itself).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/builtin_services.hpp"
#include "platform/result.hpp"

namespace orb::platform {

// The path of the program file this process was started from, read once (before an install
// could replace it). Empty when unknown.
std::string program_path();

struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
};

// Takes the Base64 text of a two-line Minisign public-key file, or its key line alone.
Result<MinisignKey> parse_minisign_public_key(const std::string& text);
// Verifies `data` against a Minisign signature (the Base64 text of the signature file, or the
// file's text). Both the legacy "Ed" form and the prehashed "ED" (BLAKE2b-512) form are
// accepted; the trusted comment's global signature must verify too.
Status minisign_verify(const MinisignKey& key, const std::string& signature, const std::string& data);

// Semantic-version comparison: <0, 0, >0; an error for a text that is not a version.
Result<int> compare_versions(const std::string& a, const std::string& b);

class Updater {
public:
    // url, limit in bytes -> body
    using Fetch = std::function<Result<std::string>(const std::string& url, std::size_t limit)>;

    explicit Updater(UpdaterConfig config);

    // Replaces the HTTP transport (tests).
    void set_fetch(Fetch fetch) { fetch_ = std::move(fetch); }

    // null when no newer release is offered, else {rid, currentVersion, version, date, body}.
    Result<nlohmann::ordered_json> check();
    // Fetches the release and verifies its signature; keeps the verified bytes.
    Status download(std::uint64_t rid);
    // Replaces the program file with the downloaded, verified release.
    Status install(std::uint64_t rid);
    void close(std::uint64_t rid);

private:
    struct Release {
        std::string version;
        std::string url;
        std::string signature;
        std::optional<std::string> verified_bytes;
    };

    Result<std::string> get(const std::string& url, std::size_t limit);

    UpdaterConfig config_;
    Fetch fetch_;
    std::mutex mu_;
    std::map<std::uint64_t, Release> releases_;
    std::uint64_t next_rid_ = 1;
};

}  // namespace orb::platform
