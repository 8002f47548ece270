// Unicode helpers of the sync core: lossy UTF-8 decoding, the White_Space property, NFC and
// full upper-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orb::sync {

// Decodes UTF-8; every maximal invalid subsequence becomes U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// The text with invalid sequences replaced by U+FFFD (unchanged when it is valid UTF-8).
std::string utf8_lossy(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// The text without White_Space code points at both ends (invalid UTF-8 counts as non-space).
std::string_view trim_unicode_space(std::string_view text);

// Unicode Normalization Form C. Text that is not valid UTF-8 comes back unchanged.
std::string nfc(std::string_view text);

// Full Unicode upper-casing (the multi-character mappings of the special casing rules that
// yield ASCII letters, e.g. "ß" -> "SS", "ﬁ" -> "FI", and the simple mapping otherwise).
std::string to_upper_full(std::string_view text);

}  // namespace orb::sync
