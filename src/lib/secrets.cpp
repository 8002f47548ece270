/*
 * Reads, writes and deletes a fixed set of named secrets in the platform's credential store. Each
 * operation checks the name against the list first, so an unlisted name gets an error and never
 * reaches the store. The functions keep no copy of a value between calls.
 */
#include "lib/secrets.hpp"

#include <array>
#include <string_view>

#include "platform/credential_store.hpp"

namespace orb::secrets {
namespace {

constexpr std::array<std::string_view, 4> kNames = {"apiKey", "openaiApiKey", "tavilyApiKey", "deviceToken"};

Error refused(const std::string& name) { return err("\"" + name + "\" is not a settings secret"); }

}  // namespace

// The comparison is exact, including case: "apikey" is refused.
bool is_settings_secret(const std::string& name) {
    for (auto n : kNames)
        if (n == name) return true;
    return false;
}

Result<std::optional<std::string>> read_secret(const std::string& name) {
    if (!is_settings_secret(name)) return refused(name);
    return platform::credential_store().read(kSecretService, name);
}

Status write_secret(const std::string& name, const std::string& value) {
    if (!is_settings_secret(name)) return refused(name);
    // An empty value takes the same path as delete_secret, so no empty entry is written.
    if (value.empty()) return platform::credential_store().remove(kSecretService, name);
    return platform::credential_store().write(kSecretService, name, value);
}

Status delete_secret(const std::string& name) {
    if (!is_settings_secret(name)) return refused(name);
    return platform::credential_store().remove(kSecretService, name);
}

}  // namespace orb::secrets
