// System-wide keyboard shortcuts (X11 key grabs through libkeybinder).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace orb::platform {

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const std::string& shortcut, ShortcutState)>;

// Tells a physical press from the key repeat while the keys stay down: the grab sees one
// press per repeat and one release when the key goes up. Without a release (a display that
// does not report it), presses closer together than `quiet_ms` belong to the same hold.
class PressGate {
public:
    explicit PressGate(std::int64_t quiet_ms = 1000) : quiet_ms_(quiet_ms) {}
    // True when a press at `now_ms` (a monotonic clock) is a new physical press.
    bool press(std::int64_t now_ms);
    void release() { held_ = false; }

private:
    std::int64_t quiet_ms_;
    bool held_ = false;
    std::int64_t last_ms_ = 0;
};

class GlobalShortcuts {
public:
    explicit GlobalShortcuts(ShortcutHandler handler) : handler_(std::move(handler)) {}
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;
    // Accepts the "CmdOrCtrl+Shift+Space" notation. Errors when no grab is possible
    // (no X11 display, or another program holds the keys). The handler hears each
    // physical press once, however long the keys are held.
    Status register_shortcut(const std::string& shortcut);

    const ShortcutHandler& handler() const { return handler_; }
    PressGate& gate() { return gate_; }
    const std::vector<int>& keycodes() const { return keycodes_; }

private:
    ShortcutHandler handler_;
    PressGate gate_;
    std::vector<int> keycodes_;  // the hardware codes of the grabbed key, to see its release
    bool filtering_ = false;
};

// "CmdOrCtrl+Shift+Space" -> "<Ctrl><Shift>space"; empty when a part is unknown.
std::string to_keybinder_accelerator(const std::string& shortcut);

}  // namespace orb::platform
