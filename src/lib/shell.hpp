// The shell around the main window: tray icon and menu, the global shortcut, the
// reaction to a second launch and to the window's close request.
#pragma once

#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/shortcut.hpp"
#include "platform/tray.hpp"

namespace orb::lib {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kGlobalShortcut = "CmdOrCtrl+Shift+Space";
inline constexpr const char* kRunDailySetupEvent = "tray://run-daily-setup";
// How long a closing window waits for the page's close work (settings flush, secret writes).
inline constexpr int kCloseGraceMs = 1000;

// Owns the tray icon and the shortcut registrations for the life of the process.
struct ShellState {
    std::unique_ptr<platform::TrayIcon> tray;
    std::unique_ptr<platform::GlobalShortcuts> shortcuts;
};

Status setup_shell(platform::App& app);
void show_main_window(platform::App& app);
void toggle_main_window(platform::App& app);
void handle_tray_menu_event(platform::App& app, const std::string& id);
void handle_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);
void toggle_main_window_shortcut(platform::App& app, const std::string& shortcut, platform::ShortcutState state);
void focus_existing_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_window_event_handler(platform::App& app, platform::Window& window, platform::WindowEventKind event);

// The 32 x 32 RGBA tray picture compiled into the program.
std::string tray_icon_png();

}  // namespace orb::lib
