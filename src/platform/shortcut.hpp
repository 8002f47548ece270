// System-wide keyboard shortcuts (X11 key grabs through libkeybinder).
#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace orb::platform {

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const std::string& shortcut, ShortcutState)>;

class GlobalShortcuts {
public:
    explicit GlobalShortcuts(ShortcutHandler handler) : handler_(std::move(handler)) {}
    // Accepts the "CmdOrCtrl+Shift+Space" notation. Errors when no grab is possible
    // (no X11 display, or another program holds the keys).
    Status register_shortcut(const std::string& shortcut);

    const ShortcutHandler& handler() const { return handler_; }

private:
    ShortcutHandler handler_;
};

// "CmdOrCtrl+Shift+Space" -> "<Ctrl><Shift>space"; empty when a part is unknown.
std::string to_keybinder_accelerator(const std::string& shortcut);

}  // namespace orb::platform
