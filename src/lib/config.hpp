// The build configuration: identity, the one window and the updater settings.
#pragma once

#include "platform/app.hpp"

namespace orb::lib {

inline constexpr const char* kProductName = "Orbelin";
inline constexpr const char* kIdentifier = "com.kestrum.orbelin";
inline constexpr const char* kVersion = ORBELIN_VERSION;
inline constexpr const char* kUpdaterEndpoint = ORBELIN_UPDATER_ENDPOINT;
inline constexpr const char* kUpdaterPubkey = ORBELIN_UPDATER_PUBKEY;

// Builds the generated application context (configuration and package information).
platform::Context generate_context(bool automation);

}  // namespace orb::lib
