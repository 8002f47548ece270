/*
 * Shows a status icon with a menu and passes menu choices and middle clicks to the callbacks in
 * the config. `create_tray_icon` makes the object and runs `build`, which writes the picture to a
 * folder, fills the menu, creates the indicator and makes it visible last. The signal handlers get
 * the tray as a raw pointer and read the config through it, which is why the config is a member
 * and not local to `build`.
 */
#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

#include "platform/folders.hpp"

// The indicator reports a secondary activation (a middle click on the icon) by activating a
// widget inside its menu. A menu click activates the menu item itself, so the secondary
// target is a box inside the first item, around its label, with an activate signal of its own.
struct OrbSecondaryTarget {
    // GObject casts between a type and its parent by address, so the parent struct has to come
    // first, here and in the class struct.
    GtkEventBox parent;
};
struct OrbSecondaryTargetClass {
    GtkEventBoxClass parent_class;
};
// The macro generates `orb_secondary_target_get_type` and refers to the two static functions below
// by name, so even the empty init has to exist.
G_DEFINE_TYPE(OrbSecondaryTarget, orb_secondary_target, GTK_TYPE_EVENT_BOX)

static void orb_secondary_target_class_init(OrbSecondaryTargetClass* klass) {
    const guint id = g_signal_new("activate", G_TYPE_FROM_CLASS(klass), static_cast<GSignalFlags>(G_SIGNAL_RUN_FIRST | G_SIGNAL_ACTION),
                                  0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    // `gtk_widget_activate` emits the signal stored here; an event box has none of its own, so
    // without this line activating it would do nothing.
    GTK_WIDGET_CLASS(klass)->activate_signal = id;
}

static void orb_secondary_target_init(OrbSecondaryTarget*) {}

namespace orb::platform {
namespace {

class AppIndicatorTray final : public TrayIcon {
public:
    explicit AppIndicatorTray(TrayConfig config) : config_(std::move(config)) {}
    ~AppIndicatorTray() override {
        if (indicator_ != nullptr) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        std::error_code ec;
        if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
    }

    Status build() {
        // The indicator takes its picture from a file; the picture lives in the program,
        // so it is written to a private runtime folder first.
        const char* runtime = g_get_user_runtime_dir();
        // The process id keeps the folders of two running copies apart, so one that ends doesn't
        // delete the other's picture.
        icon_dir_ = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) /
                    (std::string(kAppIdentifier) + "-tray-" + std::to_string(getpid()));
        std::error_code ec;
        std::filesystem::create_directories(icon_dir_, ec);
        if (ec) return err("cannot prepare the tray picture: " + ec.message());
        std::filesystem::permissions(icon_dir_, std::filesystem::perms::owner_all, ec);

        // Check the picture decodes before handing its name to the indicator.
        GError* error = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
        if (loader == nullptr) return err(error ? error->message : "no PNG loader");
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(config_.png.data()),
                                          config_.png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
        g_object_unref(loader);
        if (!ok) {
            std::string msg = error ? error->message : "the tray picture is not a PNG";
            if (error) g_error_free(error);
            return err(msg);
        }
        {
            // With the id "orb" this is "orb-tray.png"; the indicator later gets the folder and
            // the name "orb-tray" without the ending. The block closes the stream, so its buffer
            // is flushed before that.
            std::ofstream out(icon_dir_ / (config_.id + "-tray.png"), std::ios::binary);
            out << config_.png;
            if (!out) return err("cannot write the tray picture");
        }

        GtkWidget* menu = gtk_menu_new();
        GtkWidget* secondary_target = nullptr;
        for (const auto& item : config_.menu) {
            GtkWidget* w = nullptr;
            if (item.separator) {
                w = gtk_separator_menu_item_new();
            } else if (secondary_target == nullptr) {
                // The first item that isn't a separator is made without a label, since a menu item
                // holds one child and that place goes to the target box.
                w = gtk_menu_item_new();
                secondary_target = GTK_WIDGET(g_object_new(orb_secondary_target_get_type(), nullptr));
                GtkWidget* label = gtk_label_new(item.text.c_str());
                gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
                gtk_container_add(GTK_CONTAINER(secondary_target), label);
                gtk_container_add(GTK_CONTAINER(w), secondary_target);
            } else {
                w = gtk_menu_item_new_with_label(item.text.c_str());
            }
            if (!item.separator) {
                g_object_set_data_full(G_OBJECT(w), "orb-id", g_strdup(item.id.c_str()), g_free);
                // The `+` turns the lambda into a plain function pointer, which `G_CALLBACK` can
                // cast. Such a lambda can capture nothing, so the tray comes in as user data.
                g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                                     auto* tray = static_cast<AppIndicatorTray*>(self);
                                     const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "orb-id"));
                                     if (tray->config_.on_menu && id) tray->config_.on_menu(id);
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_widget_show_all(menu);

        indicator_ = app_indicator_new_with_path(config_.id.c_str(), (config_.id + "-tray").c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
        if (indicator_ == nullptr) return err("cannot create the tray icon");
        // The StatusNotifierItem title is what hosts show when the pointer rests on the icon.
        app_indicator_set_title(indicator_, config_.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // An empty menu, or one of separators alone, leaves no target, and then `on_icon` is not
        // called.
        if (secondary_target != nullptr) {
            g_signal_connect(secondary_target, "activate", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                 auto* tray = static_cast<AppIndicatorTray*>(self);
                                 if (tray->config_.on_icon)
                                     tray->config_.on_icon({TrayClickKind::Click, MouseButton::Middle, ButtonState::Up});
                             }),
                             this);
            app_indicator_set_secondary_activate_target(indicator_, secondary_target);
        }
        // An indicator starts out passive, so nothing shows until the title, menu and middle-click
        // target are in place.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

private:
    TrayConfig config_;
    AppIndicator* indicator_ = nullptr;
    std::filesystem::path icon_dir_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config) {
    auto tray = std::make_unique<AppIndicatorTray>(std::move(config));
    // On failure `tray` is destroyed as the function returns, and its destructor removes the
    // picture folder.
    if (auto s = tray->build(); !s) return err(s.error());
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace orb::platform
