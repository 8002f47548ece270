/*
 * Decodes, validates, trims, normalizes and upper-cases UTF-8 text. A single strict decoder step,
 * utf8_sequence, carries decoding, validation and trimming, so the three agree on what a valid
 * sequence is; append_utf8 is the writing side. Lossy decoding turns a rejected stretch into one
 * U+FFFD, while validation and trimming stop at it. Normalization is left to utf8proc, and
 * upper-casing consults a small table before utf8proc's one-to-one mapping. No state is kept
 * between calls.
 */
#include "sync/text.hpp"

#include <utf8proc.h>

#include <cstdlib>

namespace orb::sync {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence starting at s[i], or 0 with `consumed` set to the length of the
// maximal invalid subpart to replace.
size_t utf8_sequence(const unsigned char* s, size_t n, size_t i, char32_t& cp, size_t& consumed) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need = 0;
    // Bounds for the second byte only; the later ones are checked against 80..BF. E0 and F0 raise
    // the lower bound to shut out overlong forms, ED lowers the upper one to shut out surrogates,
    // and F4 lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and above can start no valid sequence, so it is
        // replaced alone.
        consumed = 1;
        return 0;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= n) break;
        const unsigned char b = s[i + k];
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Here k counts the lead byte and the continuation bytes accepted. For E2 82 41 it is 2: one
    // replacement covers E2 82, and the 41 is read again as "A".
    if (k <= need) {
        consumed = k;
        return 0;
    }
    return need + 1;
}

// Expects a Unicode scalar value; surrogates and values above U+10FFFF are not checked for.
// U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::u32string out;
    // A code point takes at least one byte, so n is an upper bound and the string does not grow.
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        char32_t cp = 0;
        size_t consumed = 0;
        size_t len = utf8_sequence(s, n, i, cp, consumed);
        if (len == 0) {
            out.push_back(kReplacement);
            i += consumed;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t consumed = 0;
        size_t len = utf8_sequence(s, text.size(), i, cp, consumed);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    return encode_utf8(decode_utf8_lossy(text));
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's buffer and must not outlive it. Text that is all white
// space gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t begin = 0;
    size_t end = text.size();
    // Leading: decode forward.
    while (begin < end) {
        char32_t cp = 0;
        size_t consumed = 0;
        size_t len = utf8_sequence(s, end, begin, cp, consumed);
        if (len == 0 || !is_unicode_space(cp)) break;
        begin += len;
    }
    // Trailing: step back to the start of the last sequence.
    while (end > begin) {
        // Steps back over at most three continuation bytes to a possible lead byte. For "a"
        // followed by E3 80 80 (U+3000), start goes from 3 to 1, the sequence ends exactly at 4,
        // and end becomes 1.
        size_t start = end - 1;
        while (start > begin && (s[start] & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t cp = 0;
        size_t consumed = 0;
        size_t len = utf8_sequence(s, end, start, cp, consumed);
        // The length must reach end exactly: in a space followed by a stray 80, the space decodes
        // but ends one byte short, so trimming stops there.
        if (len == 0 || start + len != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string nfc(std::string_view text) {
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                        static_cast<utf8proc_ssize_t>(text.size()), &out,
                                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative length is an error code, such as for invalid UTF-8, and comes with no buffer to
    // free.
    if (len < 0) return std::string(text);
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
    // utf8proc allocates the result with malloc, so it is released with free once copied.
    std::free(out);
    return result;
}

// Works on the lossy decoding, so invalid input bytes come out as U+FFFD rather than unchanged.
std::string to_upper_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode_utf8_lossy(text)) {
        // Unconditional special-casing entries whose upper-case form holds ASCII letters.
        const char32_t* special = nullptr;
        switch (c) {
            case 0x00DF: special = U"SS"; break;           // sharp s
            case 0x0149: special = U"\u02BCN"; break;      // n preceded by apostrophe
            case 0x01F0: special = U"J\u030C"; break;      // j with caron
            case 0x1E96: special = U"H\u0331"; break;      // h with line below
            case 0x1E97: special = U"T\u0308"; break;      // t with diaeresis
            case 0x1E98: special = U"W\u030A"; break;      // w with ring above
            case 0x1E99: special = U"Y\u030A"; break;      // y with ring above
            case 0x1E9A: special = U"A\u02BE"; break;      // a with right half ring
            case 0xFB00: special = U"FF"; break;
            case 0xFB01: special = U"FI"; break;
            case 0xFB02: special = U"FL"; break;
            case 0xFB03: special = U"FFI"; break;
            case 0xFB04: special = U"FFL"; break;
            case 0xFB05: special = U"ST"; break;
            case 0xFB06: special = U"ST"; break;
            default: break;
        }
        if (special != nullptr) {
            for (const char32_t* p = special; *p != 0; ++p) append_utf8(out, *p);
        } else {
            // This mapping yields one code point for one, which is why the expansions have to be
            // caught above.
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

}  // namespace orb::sync
