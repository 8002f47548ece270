// Where the program keeps its files on this desktop.
#pragma once

#include <filesystem>
#include <string>

namespace orb::platform {

inline constexpr const char* kAppIdentifier = "com.kestrum.orbelin";

// $HOME, else the password database's home folder.
std::filesystem::path home_dir();
// ${XDG_DATA_HOME:-$HOME/.local/share}/com.kestrum.orbelin ("settings.json", "sync-state.json").
std::filesystem::path app_data_dir();
// app_data_dir()/logs
std::filesystem::path app_log_dir();
// app_data_dir()/webview (the web view's local storage and data)
std::filesystem::path webview_data_dir();
// ${XDG_CACHE_HOME:-$HOME/.cache}/com.kestrum.orbelin/webview
std::filesystem::path webview_cache_dir();

}  // namespace orb::platform
