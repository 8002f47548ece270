// Shared helpers of the built-in services.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bridge.hpp"
#include "platform/result.hpp"

namespace orb::platform {

class BuiltinServices;

using PluginAnswer = Result<nlohmann::ordered_json>;

struct PluginCall {
    std::string service;
    std::string command;
    nlohmann::json args;
    BridgeReply reply;

    void answer(PluginAnswer a) const {
        if (a.ok()) {
            reply(true, std::move(a).value());
        } else {
            reply(false, nlohmann::ordered_json(a.error()));
        }
    }

    // Argument readers; their errors name the key and the command.
    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    bool flag(std::string_view key) const;  // absent or not a boolean: false
    const nlohmann::json* find(std::string_view key) const;
    Error bad_arg(std::string_view key, std::string_view cause) const;
};

// A non-negative JSON integer, whatever its stored kind.
inline std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Each gives false when it has no such command (granted but not offered by this build).
bool handle_fs(BuiltinServices& s, PluginCall& call);
bool handle_path(BuiltinServices& s, PluginCall& call);
bool handle_dialog(BuiltinServices& s, PluginCall& call);
bool handle_opener(BuiltinServices& s, PluginCall& call);
bool handle_window(BuiltinServices& s, PluginCall& call);
bool handle_webview(BuiltinServices& s, PluginCall& call);
bool handle_app(BuiltinServices& s, PluginCall& call);
bool handle_event(BuiltinServices& s, PluginCall& call);
bool handle_process(BuiltinServices& s, PluginCall& call);
bool handle_updater(BuiltinServices& s, PluginCall& call);
bool handle_resources(BuiltinServices& s, PluginCall& call);
bool handle_http(BuiltinServices& s, PluginCall& call);

// The most the file service reads of one file (64 MiB); a larger file is refused.
inline constexpr std::uint64_t kMaxReadBytes = 64ull * 1024 * 1024;

// The most text one batch read answers (16 MiB): the paths past it are answered with
// `kAskAgainText` and `again: true`, for a later call. A file whose text alone takes more is
// answered with `tooLarge: true` and an error naming its size (the single read reads it).
inline constexpr std::uint64_t kBatchBytes = 16ull * 1024 * 1024;
inline constexpr const char* kAskAgainText = "Not read in this batch; ask again.";

// The deepest a scan walks below its root (256 folders): a folder past it is named in the
// scan's errors and nothing in it is listed. (A note much deeper has a path longer than the
// system opens; the page's walks of folders by path cost more with each level.)
inline constexpr std::size_t kMaxScanDepth = 256;

// Tests only: `seam` is called with each subfolder's path as a scan is about to open it (an
// empty function removes it); `scan_calls_made` counts the file-system calls of all scans.
void set_scan_seam(std::function<void(const std::string& folder)> seam);
std::uint64_t scan_calls_made();
// Tests: forgets when each folder was last swept of stale temporaries (a folder of a
// removed test home may come back with the same inode within the minute).
void forget_sweeps();
// Tests: the bytes that whole-file writes have read to check that the file they replace is
// UTF-8 text.
std::uint64_t utf8_check_bytes_read();

// Reads a regular file of the home scope whole: anything else (a pipe, a device, a folder)
// is refused without waiting, and so is a file above `cap` bytes, naming both sizes.
Result<std::string> read_regular_file(const std::string& path, std::uint64_t cap);

// Replaces this process with a new run of the program file it was started from.
Status relaunch_process();

}  // namespace orb::platform
