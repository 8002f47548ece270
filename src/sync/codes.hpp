// Pairing and recovery codes: one alphabet without look-alike characters, shown in groups of
// four joined by "-", read leniently (case, dashes, blanks and any other character outside
// the alphabet are ignored). No checksum.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace orb::sync {

// Digits 2-9 and the capital letters without I, L and O.
inline constexpr std::string_view code_alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
static_assert(code_alphabet.size() == 31);

inline constexpr size_t kRecoveryCodeLength = 26;
inline constexpr size_t kDeviceHandleLength = 4;
inline constexpr size_t kDeviceSecretLength = 12;
inline constexpr const char* kBadDeviceCodeText = "that doesn't look like a device code";

// n characters of the alphabet, each drawn by rejection sampling from the system random source.
std::string random_code(size_t n);

// The characters of the text that belong to the alphabet, in order. Does not change case.
std::string normalize_code(std::string_view text);

// Full Unicode upper-casing, then normalize_code: what every reader of a typed code uses.
std::string code_from_typed(std::string_view text);

// Consecutive groups of 4 characters (the last one shorter when needed).
std::vector<std::string> chunk_code(std::string_view code);

// "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX" (26 code characters, 32 in all).
std::string new_recovery_code();

// "XXXX-XXXX-XXXX-XXXX": the handle, then the secret.
std::string format_device_code(std::string_view handle, std::string_view secret);

struct DeviceCode {
    std::string handle;  // 4 characters, sent to the sync service
    std::string secret;  // 12 characters, never leaves the two devices
};

// Reads a typed or pasted device code; fails with kBadDeviceCodeText unless exactly 16
// alphabet characters remain.
Result<DeviceCode> parse_device_code(std::string_view text);

}  // namespace orb::sync
