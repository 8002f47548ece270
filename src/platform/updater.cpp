/*
 * Finds, fetches, verifies and installs a new release of the running program. check() reads the
 * manifest and records a newer release in releases_ under a fresh rid; download() fetches that
 * release's file, verifies it and stores the bytes in the entry; install() writes stored bytes
 * over the program file and refuses when there are none. The calls therefore go check, download,
 * install, and close() drops the entry. mu_ guards the map and the rid counter, and is released
 * during network and disk access. handle_updater() maps plugin commands onto these steps and runs
 * them on the worker pool.
 */
#include "platform/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/plugin_internal.hpp"
#include "platform/posix_io.hpp"
#include "platform/task_pool.hpp"

namespace orb::platform {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The static keeps the answer of the first call. Once an install has renamed a new file over the
// program, Linux shows the old link target with " (deleted)" appended, so a later read would give
// a wrong path. An unreadable link gives an empty string, which install() turns into an error.
std::string program_path() {
    static const std::string path = [] {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : p.string();
    }();
    return path;
}

namespace {

// Takes the standard alphabet with padding and skips blanks and line breaks. Decoded bytes never
// outnumber the characters, so a buffer of the text's size is enough. With a null end pointer
// libsodium fails on leftover characters, so trailing rubbish gives nullopt instead of a shorter
// result.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Blank lines are dropped, so the positions callers index by count non-empty lines only. Just a
// final CR is stripped; other trailing blanks stay, which matters for the trusted comment because
// its exact bytes are signed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// A Base64 text of a Minisign file gives the file's text; a file's text stays as it is.
std::string minisign_file_text(const std::string& text) {
    // The Base64 alphabet has no colon, so this phrase cannot occur in encoded text and tells the
    // two forms apart.
    if (text.find("untrusted comment:") != std::string::npos) return text;
    auto decoded = from_base64(text);
    if (decoded && decoded->find("untrusted comment:") != std::string::npos) return *decoded;
    return text;
}

// curl_global_init has to come before the first easy handle, and not every libcurl build lets
// threads call it at the same time, so workers share this one call.
std::once_flag curl_once;

// libcurl hands over the body in pieces, and returning fewer bytes than given stops the transfer
// with CURLE_WRITE_ERROR, which get() reports as too large. The test comes before the append, so
// with a limit of 100 and 90 bytes held, a piece of 10 is taken and a piece of 11 ends the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<std::pair<std::string*, std::size_t>*>(user);
    const std::size_t add = size * n;
    if (sink->first->size() + add > sink->second) return 0;  // over the limit: abort
    sink->first->append(data, add);
    return add;
}

}  // namespace

Result<MinisignKey> parse_minisign_public_key(const std::string& text) {
    const std::string bad = "The updater public key of this build is not a valid Minisign public key.";
    std::string key_line = text;
    const std::string file = minisign_file_text(text);
    if (file.find("untrusted comment:") != std::string::npos) {
        auto lines = lines_of(file);
        if (lines.size() < 2) return err(bad);
        key_line = lines[1];
    }
    auto raw = from_base64(key_line);
    // The key is 42 bytes: the letters "Ed", 8 bytes of key id and the 32-byte Ed25519 key, hence
    // the offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return err(bad);
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

Status minisign_verify(const MinisignKey& key, const std::string& signature, const std::string& data) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return err("The signature check could not start.");
    const std::string bad_form = "The update's signature is not a valid Minisign signature.";
    const std::string mismatch = "The update's signature does not verify against the public key of this build.";
    auto lines = lines_of(minisign_file_text(signature));
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature; the count must be checked before they are indexed.
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0) return err(bad_form);
    auto sig = from_base64(lines[1]);
    // 74 bytes are 2 algorithm letters, 8 bytes of key id and the 64-byte signature.
    if (!sig || sig->size() != 74) return err(bad_form);
    const std::string tc_prefix = "trusted comment: ";
    if (lines[2].rfind(tc_prefix, 0) != 0) return err(bad_form);
    const std::string trusted_comment = lines[2].substr(tc_prefix.size());
    auto global = from_base64(lines[3]);
    if (!global || global->size() != 64) return err(bad_form);

    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return err(bad_form);
    // A differing key id gets its own message. A matching one proves nothing by itself, since the
    // id is not part of the signed bytes; the checks below decide.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
        return err("The update was signed with a different key than the one of this build.");
    }
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int rc;
    if (alg == "ED") {
        // BLAKE2b mixes the output length into its result, so the digest must have the full 64
        // bytes; a shorter one would not be a prefix of it and would never verify.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.public_key.data());
    } else {
        rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.public_key.data());
    }
    if (rc != 0) return err(mismatch);
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix. This ties the comment to this signature, so neither can be swapped alone.
    std::string global_msg(sig->data() + 10, 64);
    global_msg += trusted_comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                    key.public_key.data()) != 0) {
        return err(mismatch);
    }
    return {};
}

namespace {

// As filled by parse_version, core holds exactly three numbers, and an empty pre means a full
// release.
struct Version {
    std::vector<std::uint64_t> core;
    std::vector<std::string> pre;
};

// For example "v1.4.0-beta.2+x" gives core {1, 4, 0} and pre {"beta", "2"}.
std::optional<Version> parse_version(std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    // Build metadata is cut before the search for a dash, because it may contain one itself:
    // "1.4.0+a-b" is a release, not a pre-release "b".
    if (auto plus = v.find('+'); plus != std::string::npos) v.resize(plus);
    Version out;
    std::string core = v;
    if (auto dash = v.find('-'); dash != std::string::npos) {
        core = v.substr(0, dash);
        std::string pre = v.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
        std::istringstream in(pre);
        std::string part;
        while (std::getline(in, part, '.')) {
            if (part.empty()) return std::nullopt;
            out.pre.push_back(part);
        }
    }
    std::istringstream in(core);
    std::string part;
    while (std::getline(in, part, '.')) {
        // Eighteen digits stay below 2^64, so std::stoull cannot throw for a part that passes
        // here.
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        out.core.push_back(std::stoull(part));
    }
    if (out.core.size() != 3) return std::nullopt;
    return out;
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

Result<int> compare_versions(const std::string& a, const std::string& b) {
    auto va = parse_version(a);
    if (!va) return err("\"" + a + "\" is not a valid version.");
    auto vb = parse_version(b);
    if (!vb) return err("\"" + b + "\" is not a valid version.");
    for (std::size_t i = 0; i < 3; ++i) {
        if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
    }
    if (va->pre.empty() || vb->pre.empty()) {
        if (va->pre.empty() && vb->pre.empty()) return 0;
        return va->pre.empty() ? 1 : -1;  // a release is newer than its pre-releases
    }
    for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
        const auto& x = va->pre[i];
        const auto& y = vb->pre[i];
        if (x == y) continue;
        const bool nx = numeric(x), ny = numeric(y);
        if (nx && ny) {
            // Digit strings are compared by length first, so they need no conversion that could
            // overflow: "beta.2" is older than "beta.10" because 1 < 2 digits, whereas plain text
            // order would put "10" first.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        // A numeric part ranks below a textual one, so 1.0.0-1 is older than 1.0.0-alpha.
        if (nx != ny) return nx ? -1 : 1;
        return x < y ? -1 : 1;
    }
    // All shared parts are equal here, so the longer list is newer: 1.0.0-beta comes before
    // 1.0.0-beta.1.
    if (va->pre.size() == vb->pre.size()) return 0;
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// This call makes program_path() cache its answer while the running file is still in place.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) { (void)program_path(); }

Result<std::string> Updater::get(const std::string& url, std::size_t limit) {
    const bool https = url.rfind("https://", 0) == 0;
    const bool loopback_http = config_.allow_plain_http && url.rfind("http://127.0.0.1:", 0) == 0;
    if (!https && !loopback_http) return err("The update address " + url + " is not an https address.");
    if (fetch_) return fetch_(url, limit);
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return err("The update could not be fetched: the HTTP client did not start.");
    std::string body;
    std::pair<std::string*, std::size_t> sink{&body, limit};
    const char* protocols = loopback_http ? "http" : "https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The same scheme is set for redirects, so an https fetch cannot be led on to plain http.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // There is no limit on the total time, so a large file may take long on a slow line; only a
    // transfer that stays under 1 byte per second for 120 seconds is given up.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    // Fetches run on worker threads, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "orbelin-updater");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc == CURLE_WRITE_ERROR) return err("The update at " + url + " is larger than allowed.");
    if (rc != CURLE_OK) return err("The update could not be fetched from " + url + ": " + curl_easy_strerror(rc) + ".");
    // libcurl treats an error page as a successful transfer by default, so without this test its
    // text would be returned as the body.
    if (status < 200 || status > 299) {
        return err("The update server answered " + std::to_string(status) + " for " + url + ".");
    }
    return body;
}

Result<ordered_json> Updater::check() {
    if (config_.pubkey.empty()) {
        return err("Update checks are disabled: this build has no updater public key configured.");
    }
    auto key = parse_minisign_public_key(config_.pubkey);
    if (!key) return err(key.error());
    if (config_.endpoint.empty()) return err("Update checks are disabled: this build has no update address configured.");
    auto text = get(config_.endpoint, 1 << 20);
    if (!text) return err(text.error());
    // With exceptions turned off, malformed text gives a discarded value, which then fails the
    // is_object test.
    json manifest = json::parse(*text, nullptr, false);
    const std::string bad = "The update manifest is not valid.";
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) return err(bad);
    const std::string version = manifest["version"].get<std::string>();
    auto cmp = compare_versions(version, config_.current_version);
    if (!cmp) return err("The update manifest's version " + cmp.error());
    // An equal or older version ends here with null and leaves no entry in releases_, so a
    // downgrade is never offered.
    if (*cmp <= 0) return ordered_json(nullptr);

    const json* entry = &manifest;
    // Once "platforms" is an object, this target must be listed in it; the top-level url and
    // signature serve only manifests without such an object.
    if (auto p = manifest.find("platforms"); p != manifest.end() && p->is_object()) {
        auto t = p->find(config_.target);
        if (t == p->end() || !t->is_object()) {
            return err("The update " + version + " offers nothing for this system (" + config_.target + ").");
        }
        entry = &*t;
    }
    if (!entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
        !(*entry)["signature"].is_string()) {
        return err(bad);
    }
    Release rel{version, (*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>(), std::nullopt};
    std::uint64_t rid;
    {
        // Each offer gets a new rid, even for a version offered before, and its entry stays until
        // close() removes it.
        std::lock_guard lock(mu_);
        rid = next_rid_++;
        releases_[rid] = rel;
    }
    ordered_json out = ordered_json::object();
    out["rid"] = rid;
    out["currentVersion"] = config_.current_version;
    out["version"] = version;
    out["date"] = manifest.contains("pub_date") && manifest["pub_date"].is_string() ? ordered_json(manifest["pub_date"])
                                                                                    : ordered_json(nullptr);
    out["body"] = manifest.contains("notes") && manifest["notes"].is_string() ? ordered_json(manifest["notes"])
                                                                              : ordered_json(nullptr);
    return out;
}

Status Updater::download(std::uint64_t rid) {
    // Works on a copy, so the lock is free during a fetch that may take minutes.
    Release rel;
    {
        std::lock_guard lock(mu_);
        auto it = releases_.find(rid);
        if (it == releases_.end()) return err("This update is no longer available; check for updates again.");
        rel = it->second;
    }
    auto key = parse_minisign_public_key(config_.pubkey);
    if (!key) return err(key.error());
    auto bytes = get(rel.url, std::size_t(1) << 30);
    if (!bytes) return err(bytes.error());
    // The bytes are stored only after this check passes; install() relies on that and does not
    // verify again.
    if (auto st = minisign_verify(*key, rel.signature, *bytes); !st) return st;
    std::lock_guard lock(mu_);
    // close() may have removed the entry during the fetch, so the old iterator cannot be reused
    // and the lookup is repeated.
    auto it = releases_.find(rid);
    if (it == releases_.end()) return err("This update is no longer available; check for updates again.");
    it->second.verified_bytes = std::move(bytes).value();
    return {};
}

Status Updater::install(std::uint64_t rid) {
    std::string bytes;
    {
        std::lock_guard lock(mu_);
        auto it = releases_.find(rid);
        if (it == releases_.end()) return err("This update is no longer available; check for updates again.");
        if (!it->second.verified_bytes) return err("The update has not been downloaded and verified, so it is not installed.");
        bytes = *it->second.verified_bytes;
    }
    const fs::path target = config_.install_path.empty() ? fs::path(program_path()) : fs::path(config_.install_path);
    if (target.empty()) return err("The program file could not be found, so the update cannot be installed.");
    const std::string cannot = "The program file " + target.string() + " cannot be replaced: ";
    // rename() needs write access to the folder, not to the file, so without this test a
    // write-protected program file would be replaced.
    if (::access(target.c_str(), W_OK) != 0) return err(cannot + std::strerror(errno) + ".");
    // The temporary file sits beside the target because rename() cannot cross file systems.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return err(cannot + std::strerror(errno) + ".");
    if (const int e = write_fully(fd, bytes.data(), bytes.size())) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err(cannot + std::strerror(e) + ".");
    }
    // The order matters: mkstemp creates the file readable by its owner only, so the mode is set
    // first, and the data is flushed before the rename so that a crash does not leave the
    // program's name on a half-written file. The rename swaps the file in one step, while the
    // running process keeps the old one.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        // Saved before unlink, which may overwrite errno.
        const int e = errno;
        ::unlink(tmpl.c_str());
        return err(cannot + std::strerror(e) + ".");
    }
    return {};
}

// An unknown rid is ignored. A download still running for this rid fails at its second lookup.
void Updater::close(std::uint64_t rid) {
    std::lock_guard lock(mu_);
    releases_.erase(rid);
}

// Returns false only for a command that is not its own. A bad rid still returns true, because the
// call has then been answered with an error.
bool handle_updater(BuiltinServices& s, PluginCall& call) {
    const std::string cmd = call.command;
    if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
    std::uint64_t rid = 0;
    if (cmd != "check") {
        const json* v = call.find("rid");
        const auto id = v ? as_u64(*v) : std::nullopt;
        if (!id) {
            call.answer(call.bad_arg("rid", "expected an update id"));
            return true;
        }
        rid = *id;
    }
    Updater* updater = &s.updater();
    // The task holds a plain pointer, so the Updater must outlive the queued work. cmd is a
    // separate copy because call is moved into the task.
    worker_pool().post([call = std::move(call), cmd, rid, updater] {
        if (cmd == "check") {
            call.answer(updater->check());
            return;
        }
        Status st;
        // For "download_and_install" both steps run in turn, and a failed download skips the
        // install and becomes the answer.
        if (cmd == "download" || cmd == "download_and_install") st = updater->download(rid);
        if (st && (cmd == "install" || cmd == "download_and_install")) st = updater->install(rid);
        call.answer(st ? PluginAnswer(ordered_json(nullptr)) : PluginAnswer(err(st.error())));
    });
    return true;
}

}  // namespace orb::platform
