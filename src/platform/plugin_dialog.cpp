// The dialog service: GTK file choosers and message dialogs over the window "main". Runs on
// the event-loop thread; the answer comes when the user closes the dialog.
#include <gtk/gtk.h>

#include <memory>

#include "platform/builtin_services.hpp"
#include "platform/plugin_internal.hpp"
#include "platform/window_ops.hpp"

namespace orb::platform {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// What a dialog needs to answer later: the call, moved here when the dialog is shown, and the
// shape of a chooser's answer. The heap object belongs to the "response" handler, which frees it.
struct Pending {
    PluginCall call;
    // True makes the chooser answer an array, even for a single file; false makes it answer one
    // string.
    bool multiple = false;
};

// Adds one chooser filter per object in the list, in list order. Malformed entries are skipped, so
// a bad filter never fails the call, and a null or non-array list adds none.
void add_filters(GtkFileChooser* chooser, const json* filters) {
    if (filters == nullptr || !filters->is_array()) return;
    for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        const std::string name = f.value("name", std::string());
        gtk_file_filter_set_name(filter, name.c_str());
        if (auto it = f.find("extensions"); it != f.end() && it->is_array()) {
            for (const auto& ext : *it) {
                if (!ext.is_string()) continue;
                const std::string e = ext.get<std::string>();
                // Handled apart because the loop below drops "*", which would leave the pattern
                // "*." and match just names that end in a dot.
                if (e == "*") {
                    gtk_file_filter_add_pattern(filter, "*");
                    continue;
                }
                // Match the extension in any letter case.
                std::string pattern = "*.";
                // Each letter becomes a two-case set: "Md" gives "*.[mM][dD]". The unsigned type
                // matters, as isalpha is undefined for negative char values.
                for (const unsigned char ch : e) {
                    if (std::isalpha(ch)) {
                        pattern += '[';
                        pattern += static_cast<char>(std::tolower(ch));
                        pattern += static_cast<char>(std::toupper(ch));
                        pattern += ']';
                    } else if (ch == '*' || ch == '?' || ch == '[' || ch == ']') {
                        // Dropped, since in a glob these would act as wildcards or open a set.
                        continue;
                    } else {
                        pattern += static_cast<char>(ch);
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
        }
        // The chooser takes over the filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Answers null on cancel or when the window is closed. The paths must be read before the dialog is
// destroyed.
void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    ordered_json value(nullptr);
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (p->multiple) {
            value = ordered_json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* l = files; l != nullptr; l = l->next) {
                // The JSON value copies the string, so the name can be freed at once; g_slist_free
                // then releases just the list nodes.
                value.push_back(static_cast<const char*>(l->data));
                g_free(l->data);
            }
            g_slist_free(files);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            value = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    p->call.answer(value);
}

// Any response, closing the window included, answers "Ok", as the dialog has one button and no
// choice to report.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    p->call.answer(ordered_json("Ok"));
}

}  // namespace

// False leaves the call untouched for another handler. True means it is answered, now or later
// from a response handler, so argument errors return true too.
bool handle_dialog(BuiltinServices& s, PluginCall& call) {
    const std::string cmd = call.command;
    if (cmd != "open" && cmd != "save" && cmd != "message") return false;
    Window* w = s.window() ? s.window()->main_window() : nullptr;
    if (w == nullptr || w->gtk_window() == nullptr) {
        call.answer(err("There is no window to show the dialog over."));
        return true;
    }
    GtkWindow* parent = w->gtk_window();
    auto title = call.optional_string("title");
    if (!title) return call.answer(err(title.error())), true;

    if (cmd == "message") {
        auto message = call.string("message");
        if (!message) return call.answer(err(message.error())), true;
        // A missing, malformed or unknown kind falls back to the information style.
        auto kind = call.optional_string("kind");
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (kind && *kind == "warning") type = GTK_MESSAGE_WARNING;
        if (kind && *kind == "error") type = GTK_MESSAGE_ERROR;
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        GtkWidget* dlg = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                                GTK_BUTTONS_NONE, "%s", message->c_str());
        auto ok = call.optional_string("okLabel");
        const std::string ok_label = ok && *ok ? **ok : "OK";
        gtk_dialog_add_button(GTK_DIALOG(dlg), ok_label.c_str(), GTK_RESPONSE_OK);
        if (*title) gtk_window_set_title(GTK_WINDOW(dlg), (*title)->c_str());
        // The call is moved from here on, so every argument must have been read before this line.
        auto* p = new Pending{std::move(call), false};
        g_signal_connect(dlg, "response", G_CALLBACK(on_message_response), p);
        gtk_widget_show_all(dlg);
        return true;
    }

    const bool directory = call.flag("directory");
    // Saving names one file, so "multiple" counts just for "open".
    const bool multiple = cmd == "open" && call.flag("multiple");
    const GtkFileChooserAction action = cmd == "save"  ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Unlike the message dialog, a chooser gets a default title when none is given.
    const std::string shown_title = *title ? **title : (cmd == "save" ? "Save File" : "Open");
    GtkWidget* dlg = gtk_file_chooser_dialog_new(shown_title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 cmd == "save" ? "_Save" : (directory ? "_Select" : "_Open"),
                                                 GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, call.find("filters"));
    // A malformed or empty default path is ignored, and the chooser opens without a preset.
    if (auto def = call.optional_string("defaultPath"); def && *def && !(*def)->empty()) {
        const std::string d = **def;
        if (cmd == "save") {
            if (d.find('/') == std::string::npos) {
                gtk_file_chooser_set_current_name(chooser, d.c_str());
            } else {
                gtk_file_chooser_set_filename(chooser, d.c_str());
                // The name is also set by itself, so the field is filled when the file does not
                // exist yet: "/tmp/a/note.md" has its last slash at 6, and substr(7) gives
                // "note.md".
                const auto slash = d.rfind('/');
                gtk_file_chooser_set_current_name(chooser, d.substr(slash + 1).c_str());
            }
        } else if (g_file_test(d.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, d.c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, d.c_str());
        }
    }
    auto* p = new Pending{std::move(call), multiple};
    g_signal_connect(dlg, "response", G_CALLBACK(on_chooser_response), p);
    // Showing does not wait for the user: the function returns and on_chooser_response answers
    // later.
    gtk_widget_show_all(dlg);
    return true;
}

}  // namespace orb::platform
