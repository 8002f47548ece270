// Reading a command's arguments out of the call's JSON object.
//
// Every reader gives the value or the bridge's argument error:
//   "invalid args `{key}` for command `{command}`: {cause}"
// where the cause is the missing-key text or the JSON reader's mismatch description
// ("invalid type: integer `5`, expected a string", "invalid value: integer `256`, expected u8").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace orb::lib {

// Names a JSON value the way the mismatch descriptions do: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"3\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);

// Readers of single values (no prefix).
Result<std::string> read_string_value(const nlohmann::json& v);
Result<std::vector<std::string>> read_string_list_value(const nlohmann::json& v);
Result<std::uint8_t> read_u8_value(const nlohmann::json& v);

class CommandArgs {
public:
    // `payload` is the call's arguments; anything but an object counts as having no keys.
    CommandArgs(std::string_view command, const nlohmann::json& payload);

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::vector<std::string>> string_list(std::string_view key) const;
    Result<std::uint8_t> small_uint(std::string_view key) const;

    // The value under `key`, or null when there is none; `present` tells the two apart.
    const nlohmann::json* find(std::string_view key) const;
    // "invalid args `{key}` for command `{command}`: {cause}"
    Error fail(std::string_view key, std::string_view cause) const;
    Error missing(std::string_view key) const;
    const std::string& command() const { return command_; }

private:
    std::string command_;
    const nlohmann::json& payload_;
};

}  // namespace orb::lib
