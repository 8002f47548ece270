#include "platform/shortcut.hpp"

#include <gdk/gdk.h>
#include <keybinder.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace orb::platform {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

void on_key(const char* keystring, void* data) {
    auto* self = static_cast<GlobalShortcuts*>(data);
    // A key grab reports the press only; releases never reach us.
    if (self->handler()) self->handler()(keystring ? keystring : "", ShortcutState::Pressed);
}

}  // namespace

std::string to_keybinder_accelerator(const std::string& shortcut) {
    std::vector<std::string> parts;
    std::stringstream in(shortcut);
    for (std::string p; std::getline(in, p, '+');) parts.push_back(p);
    if (parts.empty()) return {};
    std::string out;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") out += "<Ctrl>";
        else if (m == "shift") out += "<Shift>";
        else if (m == "alt" || m == "option") out += "<Alt>";
        else if (m == "super" || m == "meta" || m == "cmd" || m == "command") out += "<Super>";
        else return {};
    }
    std::string key = lower(parts.back());
    if (key == "space") key = "space";
    else if (key.size() == 1) {}
    else if (key == "enter" || key == "return") key = "Return";
    else if (key == "escape" || key == "esc") key = "Escape";
    else if (key == "tab") key = "Tab";
    else if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit)) key[0] = 'F';
    else return {};
    return out + key;
}

Status GlobalShortcuts::register_shortcut(const std::string& shortcut) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || std::string(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display")
        return err("key grabs need an X11 display");
    const std::string accel = to_keybinder_accelerator(shortcut);
    if (accel.empty()) return err("unknown shortcut \"" + shortcut + "\"");
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        initialised = true;
    }
    if (!keybinder_bind(accel.c_str(), on_key, this))
        return err("the keys " + shortcut + " are held by another program");
    return {};
}

}  // namespace orb::platform
