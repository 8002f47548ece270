// UTF-8 helpers shared by the desktop services.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orb::localfile {

// Decodes bytes as UTF-8, replacing each invalid sequence (its longest valid-looking
// prefix, or a single byte) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool utf8_valid(std::string_view bytes);

// The first `max_chars` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// Decodes one code point of valid UTF-8 at `pos` and advances `pos`.
char32_t utf8_next(std::string_view text, std::size_t& pos);
void utf8_append(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);
// Valid UTF-8 with Unicode white space removed at both ends.
std::string trim_unicode_space(std::string_view text);

}  // namespace orb::localfile
