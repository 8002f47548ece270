// The four settings secrets, kept in the desktop's credential store under the service
// "com.kestrum.orbelin" with the secret's name as the account. Values are never logged.
#pragma once

#include <optional>
#include <string>

#include "platform/result.hpp"

namespace orb::secrets {

inline constexpr const char* kSecretService = "com.kestrum.orbelin";

// apiKey, openaiApiKey, tavilyApiKey, deviceToken.
bool is_settings_secret(const std::string& name);

// The stored text, or nullopt when the secret has no entry.
Result<std::optional<std::string>> read_secret(const std::string& name);
// An empty value deletes the entry.
Status write_secret(const std::string& name, const std::string& value);
// Deleting a secret without an entry succeeds.
Status delete_secret(const std::string& name);

}  // namespace orb::secrets
