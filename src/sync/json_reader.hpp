// A strict JSON reader (RFC 8259) that keeps the line and column of every value, so that the
// sync record readers can name where a fault lies, including a field met twice. Objects keep
// every member in text order, duplicates included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace orb::sync::json {

// 1-based line; column counts bytes from the line start (0 only for an empty text).
// line == 0 means "no position" (values converted from an already parsed document).
struct Pos {
    uint32_t line = 0;
    uint32_t column = 0;
};

struct Member;

struct Value {
    enum class Kind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    // Integer: sign and absolute value (an integer literal outside the 64-bit ranges is a Float).
    bool negative = false;
    uint64_t magnitude = 0;
    // String: the decoded text (valid UTF-8). Integer and Float: the literal as written.
    std::string text;
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in text order
    Pos pos;    // a scalar's last character; a container's opening bracket
    Pos close;  // a container's closing bracket
};

struct Member {
    std::string key;
    Pos key_pos;  // the key's closing quotation mark
    Value value;
};

inline constexpr int kMaxDepth = 128;

// Parses exactly one JSON value, optionally surrounded by white space. Errors read like
// "trailing characters at line 1 column 5".
Result<Value> parse(std::string_view text);

// The same tree for a document that nlohmann already parsed (positions left empty).
Value from_nlohmann(const nlohmann::json& value);

// " at line L column C", or "" for a value without position.
std::string position_suffix(Pos pos);

}  // namespace orb::sync::json
