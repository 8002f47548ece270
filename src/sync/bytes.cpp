/*
 * Turns bytes into hexadecimal and Base64 text, reads Base64 back, and clears or compares key
 * memory through libsodium. The two Base64 directions share one symbol order: kAlphabet maps a
 * value to its symbol and b64_value maps it back, so they must change together. Decoding checks
 * the whole text before it produces a byte, so a refused text gives an error and no partial
 * output.
 */
#include "sync/bytes.hpp"

#include <sodium.h>

#include <algorithm>

namespace orb::sync {

Key::Key(std::span<const uint8_t, 32> b) { std::copy(b.begin(), b.end(), bytes.begin()); }

// A plain fill of memory about to die may be optimised away; sodium_memzero is not.
Key::~Key() { sodium_memzero(bytes.data(), bytes.size()); }

// The comparison takes the same time wherever the keys differ, so timing does not tell how many
// leading bytes match.
bool Key::operator==(const Key& other) const {
    return sodium_memcmp(bytes.data(), other.bytes.data(), bytes.size()) == 0;
}

void wipe(void* data, size_t len) {
    if (data != nullptr && len > 0) sodium_memzero(data, len);
}

std::string hex_lower(std::span<const uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The byte is printed as a decimal number and offsets count from zero: "-" at the start gives
// "Invalid symbol 45, offset 0.".
Error invalid_symbol(uint8_t byte, size_t offset) {
    return err("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = data.size() - i;
    // Eight bits fill one symbol and two bits of the next, whose low four stay zero: 0x4D becomes
    // "TQ==".
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

Result<Bytes> base64_decode(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t len = text.size();
    // Symbols run up to the first "="; only padding may follow.
    size_t data_len = 0;
    while (data_len < len && s[data_len] != '=') {
        if (b64_value(s[data_len]) < 0) return invalid_symbol(s[data_len], data_len);
        ++data_len;
    }
    for (size_t i = data_len; i < len; ++i) {
        if (s[i] != '=') return invalid_symbol(s[i], i);
    }
    const size_t rem = data_len % 4;
    // A single leftover symbol holds six bits, less than a byte, so no padding could complete it.
    if (rem == 1) return err("Invalid input length: " + std::to_string(len));
    const size_t pad = len - data_len;
    const size_t need = rem == 0 ? 0 : 4 - rem;
    // Points at the first surplus "=": "TWFu=" needs none and reports offset 4.
    if (pad > need) return invalid_symbol('=', data_len + need);
    if (pad < need) return err("Invalid padding");
    if (rem != 0) {
        // The last symbol may carry only bits that end up in the output.
        const uint8_t last = s[data_len - 1];
        // Two symbols hold 12 bits for one byte, leaving four over; three hold 18 for two bytes,
        // leaving two. "TQ==" passes, but "TR==" is refused because R is 17 and its low bit is
        // set.
        const int mask = rem == 2 ? 0x0f : 0x03;
        if ((b64_value(last) & mask) != 0) {
            return err("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(data_len - 1) + ".");
        }
    }
    Bytes out;
    out.reserve(data_len / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data_len; ++i) {
        // Bits already written are not cleared: they shift out at the top, and the 0xff mask below
        // hides them.
        acc = (acc << 6) | uint32_t(b64_value(s[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t((acc >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace orb::sync
