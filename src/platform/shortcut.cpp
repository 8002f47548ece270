/*
 * Grabs a key combination under X11 and tells the handler when the keys go down. Registration
 * translates the notation, initialises keybinder before the first bind, binds the keys, then
 * stores the hardware codes of the main key. From then on keybinder calls `on_key`, which asks the
 * press gate whether the press is new, while the root window filter reopens the gate when one of
 * those codes is released. Both callbacks get the `GlobalShortcuts` object as their data pointer.
 */
#include "platform/shortcut.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>
// Xlib's macros clash with our names.
#undef Status
#undef None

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
    // The grab reports presses only, one per key repeat; the gate lets the first through.
    if (!self->gate().press(g_get_monotonic_time() / 1000)) return;
    if (self->handler()) self->handler()(keystring ? keystring : "", ShortcutState::Pressed);
}

// While the grab is active the key's release comes to the root window.
GdkFilterReturn watch_release(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GlobalShortcuts*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == KeyRelease) {
        const int code = static_cast<int>(event->xkey.keycode);
        for (int k : self->keycodes())
            if (k == code) self->gate().release();
    }
    return GDK_FILTER_CONTINUE;
}

std::vector<int> keycodes_of(GdkDisplay* display, const std::string& accel) {
    std::vector<int> out;
    // Keeps what follows the last `>`: in "<Ctrl><Shift>space" that is at index 12, so the name is
    // "space". With no modifier the whole string is the name.
    const std::string name = accel.substr(accel.rfind('>') == std::string::npos ? 0 : accel.rfind('>') + 1);
    const guint keyval = gdk_keyval_from_name(name.c_str());
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (keyval != GDK_KEY_VoidSymbol &&
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n)) {
        // One key symbol can sit on several hardware keys, so each code is kept and a release of
        // any of them counts.
        for (gint i = 0; i < n; ++i) out.push_back(static_cast<int>(keys[i].keycode));
        g_free(keys);
    }
    return out;
}

}  // namespace

bool PressGate::press(std::int64_t now_ms) {
    // With a quiet time of 1000 ms and no release, presses at 0, 900 and 1800 ms are one hold,
    // since repeats move `last_ms_` on too. The next at 2800 ms has a gap of 1000, which is not
    // less, and counts as new.
    const bool repeat = held_ && now_ms - last_ms_ < quiet_ms_;
    last_ms_ = now_ms;
    held_ = true;
    return !repeat;
}

GlobalShortcuts::~GlobalShortcuts() {
    if (filtering_) gdk_window_remove_filter(gdk_get_default_root_window(), watch_release, this);
}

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
    // A one-character key goes through in lower case, so "Ctrl+K" gives "<Ctrl>k", and "f12"
    // becomes "F12". An empty last part, as in "Ctrl++", matches nothing below and gives an empty
    // result.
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
    // A function static, so keybinder is initialised once for the process, whichever object
    // registers first.
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        initialised = true;
    }
    if (!keybinder_bind(accel.c_str(), on_key, this))
        return err("the keys " + shortcut + " are held by another program");
    keycodes_ = keycodes_of(display, accel);
    if (!filtering_) {
        gdk_window_add_filter(gdk_get_default_root_window(), watch_release, this);
        filtering_ = true;
    }
    return {};
}

}  // namespace orb::platform
