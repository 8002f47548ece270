// Byte strings, 32-byte keys that wipe themselves, and the hex and Base64 forms the sync
// records use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace orb::sync {

using Bytes = std::vector<uint8_t>;

// A 32-byte secret (notebook key, device secret, derived keys). Every copy is wiped when it
// goes away, so a key never outlives its holder in memory.
struct Key {
    std::array<uint8_t, 32> bytes{};

    Key() = default;
    explicit Key(std::span<const uint8_t, 32> b);
    Key(const Key& other) = default;
    Key& operator=(const Key& other) = default;
    ~Key();

    const uint8_t* data() const { return bytes.data(); }
    uint8_t* data() { return bytes.data(); }
    static constexpr size_t size() { return 32; }
    std::span<const uint8_t, 32> span() const { return std::span<const uint8_t, 32>(bytes); }
    bool operator==(const Key& other) const;
};

// Wipes a buffer that held secret material.
void wipe(void* data, size_t len);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }

inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Two lowercase hexadecimal digits per byte, high digit first.
std::string hex_lower(std::span<const uint8_t> data);

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(std::span<const uint8_t> data);

// Standard Base64 decoding that accepts only canonically padded text whose unused trailing
// bits are zero. Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length:
// {length}", "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
Result<Bytes> base64_decode(std::string_view text);

}  // namespace orb::sync
