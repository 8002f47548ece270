// The opener: addresses and files go to the system's default handler (GIO).
#include <gio/gio.h>

#include <filesystem>

#include "platform/builtin_services.hpp"
#include "platform/page_rendering.hpp"
#include "platform/plugin_grants.hpp"
#include "platform/plugin_internal.hpp"

namespace orb::platform {

using nlohmann::ordered_json;

namespace {

Status launch_uri(const std::string& uri) {
    // This text remains in the message when the launch fails without supplying a reason.
    std::string text = "no handler";
    if (!launch_default_for_uri(uri, &text)) return err("Could not open " + uri + ": " + text + ".");
    return {};
}

std::string file_uri(const std::filesystem::path& p) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

// Asks the file manager to show the item selected; falls back to opening its folder.
Status reveal(const std::filesystem::path& p) {
    const std::string uri = file_uri(p);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        const gchar* uris[] = {uri.c_str(), nullptr};
        // Waits up to 3000 ms for the reply on the calling thread. The array ends with a null
        // because the "^as" format finds its length that way.
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        g_object_unref(bus);
        if (r != nullptr) {
            g_variant_unref(r);
            return {};
        }
    }
    // One error variable serves both calls, because the second runs only when the first succeeded
    // and left it null. Its message is dropped: the caller sees the outcome of the fallback
    // instead.
    if (error) g_error_free(error);
    return launch_uri(file_uri(p.parent_path()));
}

}  // namespace

// True means that the call has been answered, even with an error; false leaves it unanswered for a
// command that is not handled here.
bool handle_opener(BuiltinServices&, PluginCall& call) {
    const std::string& cmd = call.command;
    if (cmd != "open_url" && cmd != "open_path" && cmd != "reveal_item_in_dir") return false;
    // Refuses both a "with" that cannot be read and one that holds a value; only an absent one
    // goes on.
    if (auto with = call.optional_string("with"); !with || *with) {
        call.answer(err("Opening with a chosen program is not allowed; the system's default handler is used."));
        return true;
    }
    if (cmd == "open_url") {
        auto url = call.string("url");
        if (!url) return call.answer(err(url.error())), true;
        if (!url_in_opener_scope(*url)) {
            call.answer(err("Not allowed to open " + *url + ": only http, https, mailto and tel addresses can be opened."));
            return true;
        }
        auto st = launch_uri(*url);
        call.answer(st ? PluginAnswer(ordered_json(nullptr)) : PluginAnswer(err(st.error())));
        return true;
    }
    auto path = call.string("path");
    if (!path) return call.answer(err(path.error())), true;
    std::filesystem::path target;
    // Opening is limited to the home folder and uses the resolved path. Revealing takes any
    // absolute path as given, so a link is shown itself rather than its target.
    if (cmd == "open_path") {
        auto scoped = check_home_scope(*path);
        if (!scoped) return call.answer(err(scoped.error())), true;
        target = *scoped;
    } else {
        target = std::filesystem::path(*path);
        if (!target.is_absolute()) return call.answer(err("The path " + *path + " is not absolute.")), true;
    }
    std::error_code ec;
    // This follows links, so a link whose target is gone counts as missing. With the error code
    // passed in, a failed lookup also gives false instead of throwing.
    if (!std::filesystem::exists(target, ec)) {
        call.answer(err("There is no file or folder at " + *path + "."));
        return true;
    }
    auto st = cmd == "open_path" ? launch_uri(file_uri(target)) : reveal(target);
    call.answer(st ? PluginAnswer(ordered_json(nullptr)) : PluginAnswer(err(st.error())));
    return true;
}

}  // namespace orb::platform
