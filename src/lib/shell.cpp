/*
 * Connects the tray icon, its menu and the global shortcut to the main window. setup_shell runs
 * once at start-up and stores both objects in ShellState, whose lifetime keeps them working. Their
 * callbacks lead to the small handlers below, which show, hide or toggle the window, emit an event
 * or exit. A second launch and a close request enter through handlers of their own.
 */
#include "lib/shell.hpp"

#include <cstdio>

namespace orb::lib {

using platform::App;

Status setup_shell(App& app) {
    // ShellState has to be registered with the builder before setup runs, otherwise start-up stops
    // here.
    auto* state = app.state<ShellState>();
    if (state == nullptr) return err("shell state is missing");

    platform::TrayConfig tray;
    tray.id = "orbelin";
    tray.menu = {
        {"open", "Open Orbelin", false},
        {"setup_day", "Set up my day", false},
        {"", "", true},
        {"quit", "Quit Orbelin", false},
    };
    tray.png = tray_icon_png();
    tray.tooltip = "Orbel";
    // The callbacks hold the app by reference, so it must outlive the tray icon and the shortcuts.
    tray.on_menu = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
    tray.on_icon = [&app](const platform::TrayIconEvent& e) { handle_tray_icon_event(app, e); };
    auto icon = platform::create_tray_icon(std::move(tray));
    if (!icon) return err(icon.error());
    state->tray = std::move(icon.value());

    state->shortcuts = std::make_unique<platform::GlobalShortcuts>(
        [&app](const std::string& shortcut, platform::ShortcutState s) { toggle_main_window_shortcut(app, shortcut, s); });
    // A shortcut that can't be registered is only logged, and setup still succeeds. A tray icon
    // that can't be created makes setup fail.
    if (auto s = state->shortcuts->register_shortcut(kGlobalShortcut); !s) {
        std::fprintf(stderr, "global shortcut unavailable: %s\n", s.error().c_str());
        std::fflush(stderr);
    }
    return {};
}

// Results are ignored, so a step that fails does not stop the next one. Without a main window
// nothing happens.
void show_main_window(App& app) {
    platform::Window* w = app.get_window(kMainWindow);
    if (w == nullptr) return;
    (void)w->show();
    (void)w->set_focus();
    (void)w->unminimize();
}

void toggle_main_window(App& app) {
    platform::Window* w = app.get_window(kMainWindow);
    if (w == nullptr) return;
    // If visibility can't be read, the window is treated as hidden and shown.
    auto visible = w->is_visible();
    if (visible.ok() && *visible) {
        (void)w->hide();
        return;
    }
    show_main_window(app);
}

void handle_tray_menu_event(App& app, const std::string& id) {
    if (id == "open") {
        show_main_window(app);
    } else if (id == "setup_day") {
        show_main_window(app);
        app.emit(kRunDailySetupEvent, nullptr);
    } else if (id == "quit") {
        app.exit(0);
    }
}

void handle_tray_icon_event(App& app, const platform::TrayIconEvent& e) {
    // A left click where the indicator reports one; a middle click (its secondary activation).
    const bool toggles = e.button == platform::MouseButton::Left || e.button == platform::MouseButton::Middle;
    // Only the release counts, so one press and release toggles the window once instead of twice.
    if (e.kind == platform::TrayClickKind::Click && toggles && e.state == platform::ButtonState::Up)
        toggle_main_window(app);
}

void toggle_main_window_shortcut(App& app, const std::string&, platform::ShortcutState state) {
    // Reacting to the release as well would undo the toggle as soon as the keys are let go.
    if (state == platform::ShortcutState::Pressed) toggle_main_window(app);
}

void focus_existing_instance(App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

void on_window_event_handler(App& app, platform::Window&, platform::WindowEventKind event) {
    // Exit goes through the close-work path with code 0, which gives pending work up to
    // kCloseGraceMs.
    if (event == platform::WindowEventKind::CloseRequested) app.exit_after_close_work(0, kCloseGraceMs);
}

}  // namespace orb::lib
