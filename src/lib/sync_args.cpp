/*
 * Turns a JSON object or array into a SyncArgsRecord, or into an error text. Both forms go through
 * read_field, which picks the destination by field index. The index order is therefore shared by
 * the name table, the switch and the array positions.
 */
#include "lib/sync_args.hpp"

#include <array>
#include <string_view>

#include "lib/command_args.hpp"

namespace orb::lib {

using nlohmann::json;

namespace {

// The order is fixed: the first four entries are required strings, and index 4 is the optional
// list. Moving one means changing string_field, read_field and the loops bounded by 4.
constexpr std::array<std::string_view, 5> kFields = {"apiBase", "deviceToken", "orbelHome", "deviceName",
                                                     "starterHashes"};

// Index 4 has no string and gives null; read_field handles that index before it dereferences the
// result.
std::string* string_field(SyncArgsRecord& r, std::size_t i) {
    switch (i) {
        case 0: return &r.api_base;
        case 1: return &r.device_token;
        case 2: return &r.orbel_home;
        case 3: return &r.device_name;
        default: return nullptr;
    }
}

Status read_field(SyncArgsRecord& out, std::size_t i, const json& v) {
    if (i == 4) {
        auto list = read_string_list_value(v);
        if (!list) return err(list.error());
        out.starter_hashes = std::move(list).value();
        return {};
    }
    auto s = read_string_value(v);
    if (!s) return err(s.error());
    *string_field(out, i) = std::move(s).value();
    return {};
}

}  // namespace

Result<SyncArgsRecord> read_sync_args(const json& value) {
    SyncArgsRecord out;
    if (value.is_object()) {
        std::array<bool, 5> seen{};
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A key that matches no entry falls through the loop and is ignored.
            for (std::size_t i = 0; i < kFields.size(); ++i) {
                if (it.key() != kFields[i]) continue;
                if (auto st = read_field(out, i, it.value()); !st) return err(st.error());
                seen[i] = true;
            }
        }
        // This runs after all values are read, so a value of the wrong type is reported before a
        // missing key.
        for (std::size_t i = 0; i < 4; ++i) {
            if (!seen[i]) return err("missing field `" + std::string(kFields[i]) + "`");
        }
        return out;
    }
    if (value.is_array()) {
        // Six values are refused here before any is read.
        if (value.size() > kFields.size()) {
            return err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto st = read_field(out, i, value[i]); !st) return err(st.error());
        }
        // With three values, a type error in one of them is reported first, and only then the
        // short length. Four values are enough and leave starter_hashes empty.
        if (value.size() < 4) {
            return err("invalid length " + std::to_string(value.size()) + ", expected struct SyncArgs with 5 elements");
        }
        return out;
    }
    return err(invalid_type(value, "struct SyncArgs"));
}

}  // namespace orb::lib
