/*
 * Runs a GTK application whose windows are WebKit views showing built-in assets over a private URI
 * scheme, and links those pages to native handlers. Builder collects callbacks and services;
 * GtkAppImpl::run settles which launch is the running instance and enters the loop, where
 * first_start brings up services, the handler, the web context and the windows in that order. Page
 * messages pass WebViewWindow's checks, go to dispatch and return as JSON text, while native
 * events travel the other way as scripts. Widgets and page values belong to the main thread, so
 * workers hand results back through on_main_thread.
 */
#include "platform/app.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/assets.hpp"
#include "platform/folders.hpp"
#include "platform/page_rendering.hpp"
#include "platform/page_values.hpp"
#include "platform/posix_io.hpp"
#include "platform/task_pool.hpp"

namespace orb::platform {
namespace {

// Raised and lowered by ExitBlocker's constructor and destructor, and polled by
// exit_after_close_work. It is atomic so that a blocker may live on a worker thread.
std::atomic<int> g_exit_blockers{0};

// Runs `fn` on the event-loop thread (now, when already there).
void on_main_thread(std::function<void()> fn) {
    // The call may run after this frame is gone, so the function lives on the heap until the
    // destroy notify deletes it. When called on the main thread, fn has finished before this
    // returns, so the caller must not hold a lock that fn takes.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Sent with every asset. The page's own scripts, styles, pictures and fonts come from the app
// only (pictures also as data: and blob: addresses); it may call model services, search and
// local model servers over http(s); nothing may be embedded, framed or submitted anywhere.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' http: https:; media-src 'self' data: blob:; "
    "object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lower-cased because schemes are case-insensitive: "MAILTO:x" gives "mailto". Without a colon the
// result is empty, which matches none of the schemes that on_decide_policy passes on.
std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// A bridge reply as the page gets it: JSON text (the page parses it, and a record's keys keep
// their order on the way), with U+FFFD in place of bytes that are not valid UTF-8.
std::string reply_text(const nlohmann::ordered_json& reply) {
    // The arguments ask for compact output with non-ASCII characters left as they are. The replace
    // handler matters because the default one throws on invalid UTF-8, and the page would then get
    // no answer.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// A live blocker makes exit_after_close_work wait, up to its grace period. A direct call to exit
// does not look at the count.
ExitBlocker::ExitBlocker() { ++g_exit_blockers; }
ExitBlocker::~ExitBlocker() { --g_exit_blockers; }

class GtkAppImpl;

// One top-level window filled by one web view. window_ and view_ are null until create has run,
// and most methods hand them straight to GTK or WebKit, so create must come first. The signal
// handlers keep a raw pointer to this object, so it must stay at one address; windows_ holds it by
// unique_ptr for that reason.
class WebViewWindow final : public Window {
public:
    WebViewWindow(GtkAppImpl& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

    void create(WebKitWebContext* web_context, bool automation);

    const std::string& label() const override { return config_.label; }
    Status show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    }
    Status hide() override {
        gtk_widget_hide(GTK_WIDGET(window_));
        return {};
    }
    Status set_focus() override {
        gtk_window_present(window_);
        return {};
    }
    Status unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    Result<bool> is_visible() const override { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))); }
    Result<bool> is_minimized() const override { return window_state(GDK_WINDOW_STATE_ICONIFIED); }
    Result<bool> is_maximized() const override { return static_cast<bool>(gtk_window_is_maximized(window_)); }
    Result<bool> is_fullscreen() const override { return window_state(GDK_WINDOW_STATE_FULLSCREEN); }
    Result<bool> is_focused() const override { return static_cast<bool>(gtk_window_is_active(window_)); }
    Status toggle_maximize() override {
        if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
        else gtk_window_maximize(window_);
        return {};
    }
    Status start_dragging() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // Each step of the lookup yields null if the one before it did, so this single test covers
        // a missing display, seat or pointer.
        if (pointer == nullptr) return err("no pointer device to drag with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The window manager carries out the move. It needs the pointer's root position, the
        // button being held (1, the left one) and the time of the event that started the drag.
        gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
        return {};
    }
    std::string title() const override {
        const char* t = gtk_window_get_title(window_);
        return t ? t : "";
    }
    // Measures the web view rather than the window, and turns GTK's logical units into device
    // pixels: a view of 800 by 600 at scale 2 is reported as 1600 by 1200.
    std::pair<int, int> inner_size() const override {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        return {a.width * scale, a.height * scale};
    }
    std::pair<int, int> outer_size() const override {
        int w = 0, h = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        gtk_window_get_size(window_, &w, &h);
        return {w * scale, h * scale};
    }
    std::pair<int, int> position() const override {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        return {x, y};
    }
    double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
    std::string current_url() const override {
        // The address is null until something has been loaded. The empty string returned then
        // fails is_own_uri, so page_may_call refuses.
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }
    GtkWindow* gtk_window() const override { return window_; }

    WebKitWebView* view() const { return view_; }
    void evaluate(const std::string& script) {
        // The length -1 means the script is null-terminated. No callback is given, so the script's
        // result and any error it throws are dropped.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    std::string origin() const;
    bool is_own_uri(std::string_view uri) const { return starts_with(uri, origin() + "/"); }

private:
    bool window_state(GdkWindowState flag) const {
        // The GDK window exists only once the widget is realized; before that every state flag
        // reads as false.
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
        return w != nullptr && (gdk_window_get_state(w) & flag) != 0;
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
    static gboolean on_kept_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
    bool page_may_call() const;
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint, guint, gpointer self);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);

    GtkAppImpl& app_;
    WindowConfig config_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The last size seen by on_configure, in logical units. It lets that handler tell a resize
    // from a move.
    int last_w_ = 0, last_h_ = 0;
    // True between the first drag motion and the drop or leave, so that the page gets one
    // drag-enter followed by drag-over events.
    bool dragging_ = false;
};

// Owns the windows and the GTK application for one run. It keeps a reference to the Builder and
// calls its listeners, services and hooks throughout, so the Builder must outlive it.
class GtkAppImpl final : public App {
public:
    GtkAppImpl(Builder& b, Context ctx) : builder_(b), context_(std::move(ctx)) { states_ = b.states_; }

    const Context& context() const override { return context_; }
    // Returns null for an unknown label. The pointer stays owned by windows_ and is dead once run
    // clears that list.
    Window* get_window(const std::string& label) override {
        for (auto& w : windows_)
            if (w->label() == label) return w.get();
        return nullptr;
    }
    void exit(int code) override {
        // The code is stored before the loop is told to quit, because run returns it after the
        // loop ends. In that case exit returns to its caller; with no GTK application it ends the
        // process on the spot.
        exit_code_ = code;
        exiting_ = true;
        if (gtk_app_ != nullptr) {
            // Windows hold the application; release them so the loop can end.
            for (auto& w : windows_) gtk_widget_hide(GTK_WIDGET(w->gtk_window()));
            g_application_quit(G_APPLICATION(gtk_app_));
        } else {
            std::exit(code);
        }
    }
    // Tells the pages to finish, then checks every 20 ms whether a page has reported ready and no
    // ExitBlocker is alive. The deadline wins over both: with grace_ms 1000, a page that never
    // answers delays the exit by about a second, or some 50 checks. Calls made after exit has
    // begun do nothing.
    void exit_after_close_work(int code, int grace_ms) override {
        if (exiting_) return;
        // Cleared before the event goes out, so that an answer left from an earlier request does
        // not count and a quick answer to this one is not wiped.
        close_ready_ = false;
        emit("window://close-requested", nlohmann::json::object());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
        // The timer outlives this call, so its state is on the heap; the destroy notify frees it
        // once the callback returns G_SOURCE_REMOVE.
        auto* state = new std::pair<GtkAppImpl*, std::pair<int, std::chrono::steady_clock::time_point>>(this, {code, deadline});
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 20,
            +[](gpointer data) -> gboolean {
                auto* s = static_cast<decltype(state)>(data);
                GtkAppImpl* self = s->first;
                bool done = self->close_ready_ && g_exit_blockers.load() == 0;
                if (done || std::chrono::steady_clock::now() >= s->second.second) {
                    self->exit(s->second.first);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            state, +[](gpointer data) { delete static_cast<decltype(state)>(data); });
    }
    void emit(const std::string& event, const nlohmann::json& payload) override {
        // The script is built on the calling thread, so payload need not outlive the call. The
        // window list is walked on the main thread, where it is also changed.
        const std::string script = event_script(event, payload);
        on_main_thread([this, script] {
            for (auto& w : windows_) w->evaluate(script);
        });
    }

    int run(int argc, char** argv);

    // Bridge entry for one message from a window's page; `answer` takes the reply as JSON text
    // (see reply_text), on the main thread.
    void dispatch(WebViewWindow& from, const std::string& json_text, std::function<void(std::string)> answer) {
        // With exceptions turned off, broken JSON parses to a discarded value. That is not an
        // object, so it gets the same reply as a message without a string "cmd".
        nlohmann::json msg = nlohmann::json::parse(json_text, nullptr, false);
        if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            answer(reply_text(nlohmann::ordered_json{{"ok", false}, {"error", "malformed bridge message"}}));
            return;
        }
        const std::string cmd = msg["cmd"].get<std::string>();
        // Handled before the test for a handler, so a page can finish a close even when the
        // application has none. This command never reaches handler_.
        if (cmd == "__orbelin_close_ready") {
            close_ready_ = true;
            answer(reply_text(nlohmann::ordered_json{{"ok", true}, {"value", nullptr}}));
            return;
        }
        if (!handler_) {
            answer(reply_text(nlohmann::ordered_json{{"ok", false}, {"error", "Command " + cmd + " not found"}}));
            return;
        }
        (void)from;
        // A message without "args" is passed on with null, so a handler sees the same call whether
        // the page left them out or sent null.
        BridgeCall call{cmd, msg.contains("args") ? msg["args"] : nlohmann::json(nullptr)};
        // Copies of the callback share this flag, so the first answer wins and later ones are
        // dropped, whichever threads they come from. That matters because HeldReply may be given
        // once only. A handler that never answers leaves the page waiting and the reply held.
        auto once = std::make_shared<std::atomic<bool>>(false);
        handler_(std::move(call), [answer, once](bool ok, nlohmann::ordered_json value) {
            if (once->exchange(true)) return;
            nlohmann::ordered_json reply;
            reply["ok"] = ok;
            reply[ok ? "value" : "error"] = std::move(value);
            // Made text where the command ended (a worker, for the file service): a batch of
            // notes is megabytes of it, and the main thread draws the window and takes its input.
            on_main_thread([answer, text = reply_text(reply)]() mutable { answer(std::move(text)); });
        });
    }

    void window_event(WebViewWindow& w, WindowEventKind kind) {
        // Listeners run in the order they were added, on the thread that delivered the window
        // event.
        for (auto& l : builder_.window_listeners_) l(*this, w, kind);
    }
    bool exiting() const { return exiting_; }

    void serve(WebKitURISchemeRequest* request);

private:
    void first_start();
    bool claim_without_bus();

    Builder& builder_;
    Context context_;
    GtkApplication* gtk_app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::unique_ptr<WebViewWindow>> windows_;
    // Empty until first_start fills it, and it stays empty if the Builder was given no factory;
    // dispatch then answers that the command was not found.
    BridgeHandler handler_;
    int exit_code_ = 0;
    bool exiting_ = false;
    // Set as soon as first_start is entered, even if startup then fails. run uses it to decide
    // whether exit_code_ applies to this process.
    bool started_ = false;
    std::atomic<bool> close_ready_{false};
    // Stays open while the program runs, because closing the descriptor would release the lock and
    // let a second launch believe it is the first.
    int lock_fd_ = -1;
    GSocketService* fallback_service_ = nullptr;
    friend class WebViewWindow;
};

namespace {
// Set for the length of run so that emit_event needs no App reference. Outside that time it is
// null and events are dropped.
GtkAppImpl* g_app = nullptr;
}

// The result is one JavaScript statement that does nothing until the page has defined its
// receiver. Event "a" with payload 1 becomes window.__orbelinEvent &&
// window.__orbelinEvent({"event":"a","payload":1}); and the JSON dump does all the quoting.
std::string event_script(const std::string& event, const nlohmann::json& payload) {
    nlohmann::json msg = {{"event", event}, {"payload", payload}};
    // A text that is not valid UTF-8 (a dropped file's name can be any bytes) gets U+FFFD in
    // place of the bad bytes, as the bridge's answers do.
    return "window.__orbelinEvent && window.__orbelinEvent(" +
           msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

void emit_event(const std::string& event, const nlohmann::json& payload) {
    if (g_app != nullptr) g_app->emit(event, payload);
}

std::string WebViewWindow::origin() const {
    return app_.context().config.scheme + "://" + app_.context().config.host;
}

void WebViewWindow::create(WebKitWebContext* web_context, bool automation) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The page has two channels: "orbelin" carries JSON commands to dispatch, and "orbelinKept"
    // carries file names and returns file contents. Both are in place before the view exists, so
    // the first page loaded can use them.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orbelin", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::orbelin", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orbelinKept", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::orbelinKept", G_CALLBACK(on_kept_message), this);

    // The context, the content manager and the automation flag can be set only at construction,
    // which is why the view is made with g_object_new.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
                                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the manager by now, so the one from its creation is
    // dropped.
    g_object_unref(ucm);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (!pages_composited()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // The page calls the model services, search and local model servers directly.
    const gchar* allow[] = {"http://*/*", "https://*/*", nullptr};
    webkit_web_view_set_cors_allowlist(view_, allow);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    if (automation) {
        // A driver ends its session by closing the view; the program ends with it.
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             static_cast<WebViewWindow*>(self)->app_.exit(0);
                         }),
                         this);
    }
    if (config_.file_drop) {
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
        g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
        g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    }

    // A window tied to the application keeps the GTK loop running for as long as it exists.
    window_ = GTK_WINDOW(gtk_application_window_new(app_.gtk_app_));
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_default_size(window_, config_.width, config_.height);
    gtk_window_set_resizable(window_, config_.resizable ? TRUE : FALSE);
    // One limit is enough to set the hint; the one left out goes in as 0 or whatever the
    // configuration holds.
    if (config_.min_width > 0 || config_.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config_.min_width;
        geometry.min_height = config_.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

    // Loading comes after all the signals are connected, so that the navigation check and the
    // message handlers already apply to the first page.
    webkit_web_view_load_uri(view_, (origin() + "/" + config_.url).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

// Returning TRUE stops GTK's default handling, which would destroy the window along with the page
// that may still have work to save.
gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    w->app_.window_event(*w, WindowEventKind::CloseRequested);
    // The listener decides; the window stays until the exit it asked for happens.
    return TRUE;
}

gboolean WebViewWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    // GTK sends this event for moves as well, so an unchanged size is ignored. The first event
    // differs from the initial 0 by 0 and is reported. The page gets device pixels: 800 wide at
    // scale 2 is sent as 1600.
    if (e->width != w->last_w_ || e->height != w->last_h_) {
        w->last_w_ = e->width;
        w->last_h_ = e->height;
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window_));
        w->app_.emit("window://resized", {{"width", e->width * scale}, {"height", e->height * scale}});
        w->app_.window_event(*w, WindowEventKind::Resized);
    }
    // FALSE lets GTK carry on with its own handling of the event.
    return FALSE;
}

gboolean WebViewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    // Other decisions, such as those about a response, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    const bool own = w->is_own_uri(uri);
    // Own addresses pass only as a navigation in the existing view. A request to open one in a new
    // window falls through and is refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own || uri == "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Every other navigation (and every new window) is refused; links to the web, mail and
    // phone go to the system's handler instead.
    const std::string scheme = scheme_of(uri);
    // Only a user's act may start an outside program: a clicked link, or a new window asked for
    // during a user gesture. A script that sets the location to an https address gets neither the
    // navigation nor the launch.
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                      (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
                       webkit_navigation_action_is_user_gesture(action));
    if (link && (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")) {
        launch_default_for_uri(uri);
    }
    // This also covers links just handed to the system, so the view stays on the application's
    // page in either case.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

namespace {
// A page message's reply, held (with the context its value is made in) until it is given,
// once, on the main thread; giving it lets both go. (Copies are the same hold: the answer
// passes through threads that must not drop the last hold of either.)
struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    // Takes one reference to the reply and one to the context, since both must last beyond the
    // signal handler that received them.
    HeldReply(WebKitScriptMessageReply* r, JSCValue* message)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    /** Gives the reply `v` (taken). */
    void give(JSCValue* v) const {
        // Copying takes no references and no destructor releases any, so this one call settles
        // what the constructor took. A second call would release references that are no longer
        // held, and a hold that is never given keeps both objects alive.
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
};
}  // namespace

gboolean WebViewWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    // Made before the permission check so that a refusal is answered as well; otherwise the page's
    // promise would stay pending.
    auto answer = [held = HeldReply(reply, value)](const std::string& text) {
        held.give(page_string(held.js, text));
    };
    if (!w->page_may_call()) {
        answer(reply_text(nlohmann::ordered_json{{"ok", false}, {"error", "calls from this page are not allowed"}}));
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, becomes "null". dispatch finds that it is not
    // an object and answers "malformed bridge message".
    std::string json = text ? text : "null";
    g_free(text);
    w->app_.dispatch(*w, json, answer);
    // TRUE tells WebKit that the message is handled and that the reply may come later.
    return TRUE;
}

// The test for an empty list guards the call to front(). Only the first configured window may
// call: with windows "main" and "about", in that order, a message from "about" is refused even
// though its page is ours.
bool WebViewWindow::page_may_call() const {
    // Only the application's own page may talk to the native side. Navigation away from
    // the origin is refused for every frame, so a page of ours is all the view can hold;
    // the address is checked again here in case that ever changes.
    return !app_.context().config.windows.empty() && label() == app_.context().config.windows.front().label &&
           is_own_uri(current_url());
}

// A kept file of the page's own (see load_kept_file), asked for by name: its bytes in
// base64, or null. Megabytes come through here in one message each, two to three times
// faster than over the page's scheme (which hands a body over in small pieces, each a
// message of its own that both main threads take in): base64 is ASCII, which the page's
// engine takes one byte per character, where text with a single other character in it
// would be two bytes per character throughout. The file is read and encoded on a worker.
gboolean WebViewWindow::on_kept_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    auto answer = [held = HeldReply(reply, value)](std::optional<std::string> base64) {
        held.give(base64 ? page_string(held.js, *base64) : jsc_value_new_null(held.js));
    };
    // A refused page, a message that is not a string and a file that cannot be loaded all look the
    // same to the page: null.
    if (!w->page_may_call() || !jsc_value_is_string(value)) {
        answer(std::nullopt);
        return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string name = raw != nullptr ? raw : "";
    g_free(raw);
    // The worker gets copies of the name and folder and does not touch the window. It carries the
    // held reply along without using it, since the reply must be given on the main thread.
    worker_pool().post([answer, name = std::move(name), dir = app_data_dir().string()] {
        std::optional<std::string> base64;
        if (auto bytes = load_kept_file(dir, name)) {
            gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
            base64.emplace(text);
            g_free(text);
        }
        // Back to the main thread, because answer creates a JavaScript value in the page's
        // context.
        on_main_thread([answer, base64 = std::move(base64)]() mutable { answer(std::move(base64)); });
    });
    return TRUE;
}

namespace {
nlohmann::json drop_paths(GtkSelectionData* data) {
    nlohmann::json paths = nlohmann::json::array();
    if (data == nullptr) return paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return paths;
    for (gchar** u = uris; *u; ++u) {
        gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
        if (file) {
            paths.push_back(file);
            g_free(file);
        }
    }
    g_strfreev(uris);
    return paths;
}
}  // namespace

void WebViewWindow::on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                 gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    nlohmann::json paths = drop_paths(data);
    // A drop without a local file, such as selected text, sends the page no drop event.
    if (paths.empty()) return;
    // With the flag cleared, a later leave signal sends nothing and the next drag begins with
    // drag-enter again.
    w->dragging_ = false;
    w->app_.emit("window://drag-drop", {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
}

// The paths are empty here because the dragged data is read only when it is delivered to
// on_drag_data. Returning FALSE leaves it to the web view to decide whether it accepts the drag.
gboolean WebViewWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    nlohmann::json payload = {{"paths", nlohmann::json::array()}, {"position", {{"x", x}, {"y", y}}}};
    w->app_.emit(w->dragging_ ? "window://drag-over" : "window://drag-enter", payload);
    w->dragging_ = true;
    return FALSE;
}

void WebViewWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* w = static_cast<WebViewWindow*>(self);
    if (!w->dragging_) return;
    w->dragging_ = false;
    w->app_.emit("window://drag-leave", nlohmann::json::object());
}

void GtkAppImpl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = context_.config.scheme + "://" + context_.config.host + "/";
    std::optional<AssetView> asset;
    if (uri != nullptr && starts_with(uri, prefix)) asset = load_asset(std::string_view(uri).substr(prefix.size() - 1));
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The asset table keeps every body for the life of the process, so it is served in place.
    const gsize size = asset->body.size();
    GBytes* bytes = g_bytes_new_static(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the response hold their own references by now, so the local ones are
    // released.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkAppImpl::first_start() {
    if (started_) return;
    started_ = true;
    // Services start in the order they were added, before any window exists, so get_window returns
    // null for them. The first failure ends startup: later services are not started, no page is
    // loaded, and run returns 101.
    for (auto& s : builder_.services_) {
        if (auto st = s->start(*this); !st) {
            std::fprintf(stderr, "error while running the application: service %s failed to start: %s\n", s->name(),
                         st.error().c_str());
            exit_code_ = 101;
            g_application_quit(G_APPLICATION(gtk_app_));
            return;
        }
    }
    // Made after the services have started, so the factory can rely on them, and before any page
    // is loaded, so the first message finds a handler.
    if (builder_.make_handler_) handler_ = builder_.make_handler_(*this);

    // The web view keeps local storage (a copy of the settings among it) and its cache here.
    // A data folder that is a link to a folder others may read is not used: the program ends.
    for (const auto& dir : {app_data_dir(), webview_data_dir(), webview_cache_dir()}) {
        if (auto made = make_private_dir(dir); !made) {
            std::fprintf(stderr, "error while running the application: %s\n", made.error().c_str());
            exit_code_ = 101;
            g_application_quit(G_APPLICATION(gtk_app_));
            return;
        }
    }
    // WebKit is given the folders only after the checks above have passed for each of them.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", webview_data_dir().c_str(), "base-cache-directory", webview_cache_dir().c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The scheme must be registered before the windows are made, since create starts loading a
    // page over it at once. The two calls that follow make WebKit treat that page as a secure
    // context and let the scheme take part in cross-origin requests.
    webkit_web_context_register_uri_scheme(
        web_context_, context_.config.scheme.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkAppImpl*>(self)->serve(r); }, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, context_.config.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context_.config.scheme.c_str());

    if (context_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             auto* app = static_cast<GtkAppImpl*>(self);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, app->context_.config.product_name.c_str());
                             webkit_application_info_set_version(info, 0, 2, 15);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                                  auto* app = static_cast<GtkAppImpl*>(self);
                                                  // A driver that asks for a view gets the first
                                                  // window's existing one, which create marked as
                                                  // controlled by automation, rather than a new one.
                                                  // Without windows it gets null.
                                                  return app->windows_.empty() ? nullptr : app->windows_.front()->view();
                                              }),
                                              app);
                         }),
                         this);
    }

    for (const auto& wc : context_.config.windows) {
        auto w = std::make_unique<WebViewWindow>(*this, wc);
        w->create(web_context_, context_.automation);
        // A window joins the list only after create, so emit never meets one whose view is still
        // null. Events sent while it is being created do not reach it.
        windows_.push_back(std::move(w));
    }
    // The hook runs last, so it can look up the windows by label. They are already on screen if it
    // fails, and the loop is then told to quit with code 101.
    if (builder_.setup_) {
        if (auto st = builder_.setup_(*this); !st) {
            std::fprintf(stderr, "error while running the application: the setup hook failed: %s\n", st.error().c_str());
            exit_code_ = 101;
            exiting_ = true;
            g_application_quit(G_APPLICATION(gtk_app_));
        }
    }
}

// Without a session bus the guard is a lock file plus a private socket in the runtime
// folder; a second launch connects, asks for the window and ends.
bool GtkAppImpl::claim_without_bus() {
    namespace fs = std::filesystem;
    const char* runtime_env = g_get_user_runtime_dir();
    // With identifier "a.b" the folder is "a.b.d" inside the user's runtime folder, or inside the
    // temporary folder if there is none.
    fs::path dir = fs::path(runtime_env ? runtime_env : g_get_tmp_dir()) / (context_.config.identifier + ".d");
    std::error_code ec;
    // An error here is not looked at, since the folder may already exist; the lstat below decides
    // whether it can be used.
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    // lstat does not follow links, so a link in place of the folder is turned down, as is a folder
    // that belongs to another user. The program then runs without the guard instead of refusing to
    // start.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return true;  // no guard
    const fs::path lock = dir / "instance.lock";
    const fs::path sock = dir / "instance.sock";
    // Only a regular file of the user is the lock: anything else there (a folder, a FIFO, a
    // link) would make every launch hand over to no one and end. The program then runs
    // without the guard and says why.
    auto opened = open_own_regular_file(lock, O_RDWR | O_CREAT);
    if (!opened) {
        std::fprintf(stderr, "orbelin: %s A second launch will start another window.\n", opened.error().c_str());
        return true;
    }
    lock_fd_ = *opened;
    // The kernel drops this lock when its holder ends, even after a crash, so a leftover lock file
    // blocks nobody. Holding it also proves that a socket file found here has no live owner; that
    // file is removed first because binding to an existing path fails.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        ::unlink(sock.c_str());
        GSocketAddress* addr = g_unix_socket_address_new(sock.c_str());
        fallback_service_ = g_socket_service_new();
        if (g_socket_listener_add_address(G_SOCKET_LISTENER(fallback_service_), addr, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr)) {
            ::chmod(sock.c_str(), 0600);
            g_signal_connect(fallback_service_, "incoming",
                             G_CALLBACK(+[](GSocketService*, GSocketConnection* c, GObject*, gpointer self) -> gboolean {
                                 auto* app = static_cast<GtkAppImpl*>(self);
                                 GCredentials* cred = g_socket_get_credentials(g_socket_connection_get_socket(c), nullptr);
                                 // The kernel reports who is at the other end, and a connection
                                 // from another user is ignored.
                                 bool same_user = cred && g_credentials_get_unix_user(cred, nullptr) == ::getuid();
                                 if (cred) g_object_unref(cred);
                                 // The connection itself is the whole message. No arguments or
                                 // folder are sent, so the callback gets empty ones, unlike a
                                 // second launch that comes over the session bus.
                                 if (same_user && app->builder_.single_instance_)
                                     app->builder_.single_instance_(*app, {}, {});
                                 return TRUE;
                             }),
                             this);
            g_socket_service_start(fallback_service_);
        }
        g_object_unref(addr);
        return true;
    }
    // Someone holds the lock: hand over and end.
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* addr = g_unix_socket_address_new(sock.c_str());
    // No data is written, because connecting is enough to raise the request. If it fails, this
    // launch still ends, since another process holds the lock.
    GSocketConnection* c = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
    if (c) {
        g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
        g_object_unref(c);
    }
    g_object_unref(addr);
    g_object_unref(client);
    return false;
}

int GtkAppImpl::run(int argc, char** argv) {
    g_app = this;
    // Opened just to learn whether a session bus can be reached, and released again below.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (bus == nullptr) {
        if (!claim_without_bus()) return 0;
        // The lock has already settled which launch is first, so GTK is told not to look for
        // another instance itself.
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    } else {
        g_object_unref(bus);
    }
    gtk_app_ = gtk_application_new(context_.config.identifier.c_str(), flags);
    g_signal_connect(gtk_app_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) -> int {
                         auto* app = static_cast<GtkAppImpl*>(self);
                         // On the bus, a later launch sends its command line to the first process,
                         // where it arrives marked as remote. The process's own command line is
                         // not remote and triggers startup instead.
                         if (!g_application_command_line_get_is_remote(cl)) {
                             app->first_start();
                             return 0;
                         }
                         std::vector<std::string> args;
                         int n = 0;
                         gchar** av = g_application_command_line_get_arguments(cl, &n);
                         // The list begins with the program name, as argv does: a launch as "prog
                         // a.txt" gives two entries.
                         for (int i = 0; i < n; ++i) args.emplace_back(av[i]);
                         g_strfreev(av);
                         const char* cwd = g_application_command_line_get_cwd(cl);
                         if (app->builder_.single_instance_) app->builder_.single_instance_(*app, args, cwd ? cwd : "");
                         return 0;
                     }),
                     this);
    const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
    // False when the command line was handed to another process. The launch then returns the
    // status of that exchange, because exit_code_ was never set here.
    const bool primary = started_;
    windows_.clear();
    g_object_unref(gtk_app_);
    // Reset so that a later call to exit ends the process directly instead of using a released
    // application.
    gtk_app_ = nullptr;
    if (web_context_) g_object_unref(web_context_);
    g_app = nullptr;
    if (!primary) return status == 0 ? 0 : status;
    return exit_code_;
}

// Called in the running instance when the program is launched again. A second registration
// replaces the first.
Builder& Builder::single_instance(SingleInstanceCallback cb) {
    single_instance_ = std::move(cb);
    return *this;
}
// Takes a factory rather than a handler, because the App it needs does not exist until run.
Builder& Builder::invoke_handler(std::function<BridgeHandler(App&)> make) {
    make_handler_ = std::move(make);
    return *this;
}
// The Builder owns the service from here on, and the order of these calls is the order of
// starting.
Builder& Builder::service(std::unique_ptr<Service> s) {
    services_.push_back(std::move(s));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
// Listeners add up instead of replacing one another, and each hears about all windows, so it has
// to check the window it is given.
Builder& Builder::on_window_event(WindowEventListener listener) {
    window_listeners_.push_back(std::move(listener));
    return *this;
}

// The application lives on this stack frame and refers back to the Builder, so the Builder must
// stay alive and unmoved until this returns. The call blocks for the whole GTK loop and gives back
// the process's exit code.
int Builder::run(Context context, int argc, char** argv) {
    GtkAppImpl app(*this, std::move(context));
    return app.run(argc, argv);
}

}  // namespace orb::platform
