/*
 * Checks, repairs, decodes, encodes and trims UTF-8 text. The lossy conversion and the validity
 * test share one strict scanner, which rejects overlong forms, surrogates and values above
 * U+10FFFF. The decoder behind the prefix and trim functions trusts the lead byte instead and
 * checks nothing, so text of unknown origin has to pass the strict side first. Positions are byte
 * offsets throughout, while the prefix limit counts code points.
 */
#include "localfile/utf8.hpp"

namespace orb::localfile {
namespace {

// Length of the valid sequence starting at `p`, or 0 with `bad` set to the number of bytes
// that form the invalid sequence (the maximal subpart that could still begin a character).
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
    unsigned char b0 = p[0];
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // Narrowing the second byte is enough to refuse bad values: E0 80 80 would be an overlong
        // U+0000, and ED A0 80 would be the surrogate U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        // F0 80 would start an overlong form and F4 90 would start U+110000, one past the last
        // code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= n) {
            // Input that ends early counts as one bad run: E2 82 at the end gives bad = 2 and so a
            // single U+FFFD.
            bad = i;
            return 0;
        }
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80;
        unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The byte that broke the sequence is not counted, so it is read again as a start: E2
            // 41 becomes U+FFFD followed by "A".
            bad = i;
            return 0;
        }
    }
    return need;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        std::size_t bad = 0;
        std::size_t len = sequence_length(p + i, n - i, bad);
        if (len > 0) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool utf8_valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        std::size_t bad = 0;
        std::size_t len = sequence_length(p + i, n - i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
    auto b = static_cast<unsigned char>(text[pos]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < len && pos + i < text.size(); ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    // Text cut inside a character can leave pos past the end; callers therefore loop with < and
    // let substr clamp the length.
    pos += len;
    return cp;
}

// U+20AC takes the three-byte branch and comes out as E2 82 AC. The value is not checked, so
// surrogates are encoded too.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < max_chars) {
        utf8_next(text, pos);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string trim_unicode_space(std::string_view text) {
    // start equal to text.size() means that no visible character has been seen yet; if that never
    // changes, end stays 0 and the result is empty.
    std::size_t pos = 0, start = text.size(), end = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        char32_t cp = utf8_next(text, pos);
        if (!is_unicode_space(cp)) {
            if (start == text.size()) start = at;
            end = pos;
        }
    }
    if (start >= end) return {};
    return std::string(text.substr(start, end - start));
}

}  // namespace orb::localfile
