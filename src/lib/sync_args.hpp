// The `args` record of the sync commands, read from the already parsed JSON value.
//
// Object form: keys compared exactly, unknown keys skipped, the first missing required key
// in declaration order fails with "missing field `{key}`"; the array form takes the values
// in declaration order. Errors carry no position.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace orb::lib {

struct SyncArgsRecord {
    std::string api_base;      // apiBase
    std::string device_token;  // deviceToken (may be empty)
    std::string orbel_home;    // orbelHome
    std::string device_name;   // deviceName
    std::vector<std::string> starter_hashes;  // starterHashes (absent: empty)
};

Result<SyncArgsRecord> read_sync_args(const nlohmann::json& value);

}  // namespace orb::lib
