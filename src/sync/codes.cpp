/*
 * Draws, cleans up and groups the codes that people read and type. Typed text passes through
 * upper-casing and then the alphabet filter before its length is checked, while codes for display
 * go through join_groups, whose dashes the filter drops again.
 */
#include "sync/codes.hpp"

#include "sync/crypto.hpp"
#include "sync/text.hpp"

namespace orb::sync {

std::string random_code(size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        uint8_t b = 0;
        // 248 = 8 * 31: bytes above 247 would favour the first characters.
        do {
            random_bytes(std::span<uint8_t>(&b, 1));
        } while (b > 247);
        // The accepted values 0 to 247 give each of the 31 characters exactly eight chances.
        out.push_back(code_alphabet[b % code_alphabet.size()]);
    }
    return out;
}

std::string normalize_code(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (code_alphabet.find(c) != std::string_view::npos) out.push_back(c);
    }
    return out;
}

// The order matters: the filter drops lowercase letters, so "ab2" would shrink to "2" without
// upper-casing first.
std::string code_from_typed(std::string_view text) { return normalize_code(to_upper_full(text)); }

std::vector<std::string> chunk_code(std::string_view code) {
    std::vector<std::string> out;
    for (size_t i = 0; i < code.size(); i += 4) out.emplace_back(code.substr(i, 4));
    return out;
}

namespace {

std::string join_groups(std::string_view code) {
    std::string out;
    for (const std::string& g : chunk_code(code)) {
        if (!out.empty()) out.push_back('-');
        out += g;
    }
    return out;
}

}  // namespace

std::string new_recovery_code() { return join_groups(random_code(kRecoveryCodeLength)); }

std::string format_device_code(std::string_view handle, std::string_view secret) {
    return join_groups(std::string(handle) + std::string(secret));
}

Result<DeviceCode> parse_device_code(std::string_view text) {
    const std::string code = code_from_typed(text);
    // Counts only what the filter kept, so a typed "O" is dropped and leaves the code one short.
    if (code.size() != kDeviceHandleLength + kDeviceSecretLength) return err(kBadDeviceCodeText);
    return DeviceCode{code.substr(0, kDeviceHandleLength), code.substr(kDeviceHandleLength)};
}

}  // namespace orb::sync
