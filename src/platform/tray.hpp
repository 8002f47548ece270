// A notification-area icon with a menu (StatusNotifierItem through libayatana-appindicator;
// the menu is exported over the session bus as com.canonical.dbusmenu).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace orb::platform {

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string text;
    bool separator = false;
};

enum class TrayClickKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
    TrayClickKind kind;
    MouseButton button;
    ButtonState state;
};

struct TrayConfig {
    std::string id;
    std::vector<TrayMenuItem> menu;
    std::string png;      // the icon picture, PNG bytes
    std::string tooltip;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
};

// Decodes the picture and builds the icon; an error when the menu, picture or icon
// cannot be made.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config);

}  // namespace orb::platform
