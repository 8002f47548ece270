/*
 * Turns the JSON arguments of a call into typed values or error text. The free readers check one
 * value and give a bare cause. The CommandArgs readers look the key up with `find`, pass the value
 * to a free reader and add the key and command name to its cause through `fail`. An error comes
 * back as a Result, so a command body can stop at its first bad argument.
 */
#include "lib/command_args.hpp"

namespace orb::lib {

using nlohmann::json;

// Strings go through `dump()`, so they appear quoted and escaped: the text 3 reads string "3" and
// can't be mistaken for the integer 3. Arrays and objects are named by kind alone, which keeps
// their contents out of the message.
std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_unsigned:
        case json::value_t::number_integer: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: {
            std::string text = v.dump();
            // Keeps a float distinct from an integer: digits with no point or exponent gain ".0".
            // `dump()` writes NaN and infinity as null, which is left as it is.
            if (text.find_first_of(".eE") == std::string::npos && text != "null") text += ".0";
            return "floating point `" + text + "`";
        }
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "value";
    }
    return "value";
}

std::string invalid_type(const json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// For a value of the right kind but outside the range, such as 256 for a u8; a wrong kind goes to
// `invalid_type`.
std::string invalid_value(const json& found, std::string_view expected) {
    return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

Result<std::string> read_string_value(const json& v) {
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Stops at the first item that is not a string and describes that item, without its index. An
// empty array gives an empty list.
Result<std::vector<std::string>> read_string_list_value(const json& v) {
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return err(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::uint8_t> read_u8_value(const json& v) {
    // `is_number_integer()` is also true for unsigned values, so this test comes first and reads
    // them at full 64-bit width. 255 passes, 256 is an invalid value, and 5.0 falls through to
    // invalid type.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > 255) return err(invalid_value(v, "u8"));
        return static_cast<std::uint8_t>(n);
    }
    if (v.is_number_integer()) {  // a signed integer value (negative when parsed from text)
        const auto n = v.get<std::int64_t>();
        if (n < 0 || n > 255) return err(invalid_value(v, "u8"));
        return static_cast<std::uint8_t>(n);
    }
    return err(invalid_type(v, "u8"));
}

// The command name is copied but the payload is kept by reference, so the JSON must outlive this
// object.
CommandArgs::CommandArgs(std::string_view command, const json& payload)
    : command_(command), payload_(payload) {}

// The pointer leads into the payload. A key holding JSON null gives a non-null pointer, which lets
// `string` report a wrong type where `missing` would report an absent key.
const json* CommandArgs::find(std::string_view key) const {
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
}

Error CommandArgs::fail(std::string_view key, std::string_view cause) const {
    return err("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(cause));
}

Error CommandArgs::missing(std::string_view key) const {
    return fail(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string> CommandArgs::string(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return missing(key);
    auto r = read_string_value(*v);
    if (!r) return fail(key, r.error());
    return std::move(r).value();
}

// An absent key and an explicit null both give an empty optional; any other non-string is still an
// error.
Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    auto r = read_string_value(*v);
    if (!r) return fail(key, r.error());
    return std::optional<std::string>(std::move(r).value());
}

Result<std::vector<std::string>> CommandArgs::string_list(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return missing(key);
    auto r = read_string_list_value(*v);
    if (!r) return fail(key, r.error());
    return std::move(r).value();
}

Result<std::uint8_t> CommandArgs::small_uint(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return missing(key);
    auto r = read_u8_value(*v);
    if (!r) return fail(key, r.error());
    return *r;
}

}  // namespace orb::lib
