#include "gtk_shell.hpp"

#include "vorna/c_locale.hpp"
#include "vorna/delay_load.hpp"
#include "vorna/file_group.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/single_instance.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <memory>
#include <string_view>
#include <thread>
#include <webkit2/webkit2.h>

namespace vorna {

namespace {

constexpr const char* MESSAGE_HANDLER = "vorna";
// The page's bridge names each command call; a longer name is not one of its.
constexpr std::size_t MAX_ANSWER_ID = 64;

std::string page_prefix() {
    return std::string(ASSET_ORIGIN) + "/";
}

// A file of the launcher's own (the page and what it loads); the page itself is one exact address.
bool is_own_asset(const char* uri) {
    return uri && std::string_view(uri).starts_with(page_prefix());
}

// Of WebKit's context menu only these stay, where it offers them: a text field's editing commands
// (the chat box) and copying a selection. Nothing of a browser's (Back, Reload, Open Image in New
// Window, Save Image As, ...).
bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return true;
    default:
        return false;
    }
}

// The work area of the monitor a new window opens on: the one under the pointer, as GTK centres a window
// there, else the primary one, else the first; an empty rectangle when there is none.
GdkRectangle opening_workarea() {
    GdkRectangle area{};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return area;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// The web view's own folders (the page's local storage, WebKit's caches) are the user's private
// folders; when one is not (another user's, or one that cannot be made private) the page keeps
// nothing on disk. The status tells the player why (vorna/platform.hpp).
WebKitWebContext* make_web_context() {
    // Where an older launcher kept the page's storage, it comes along before WebKit opens it.
    (void)adopt_old_web_view_data();
    const auto data = web_view_data_dir();
    const auto cache = web_view_cache_dir();
    WebKitWebsiteDataManager* manager =
        data && cache ? webkit_website_data_manager_new("base-data-directory", data->c_str(),
                                                        "base-cache-directory", cache->c_str(), nullptr)
                      : webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return web;
}

// The page's preferred languages are the desktop's message languages, in GLib's order (LANGUAGE, then
// LC_ALL, LC_MESSAGES, LANG), as GTK's own texts take them: WebKit's own choice follows LANG.
void prefer_desktop_languages(WebKitWebContext* web) {
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name)
        names.emplace_back(*name);
    const std::vector<std::string> tags = page_languages(names);
    if (tags.empty()) return;
    std::vector<const gchar*> list;
    for (const std::string& tag : tags)
        list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web, list.data());
}

// The tray's library, opened when the tray is made (vorna/delay_load.hpp): the window's start does not need
// it.
struct IndicatorApi {
    decltype(&::app_indicator_new) make;
    decltype(&::app_indicator_set_title) set_title;
    decltype(&::app_indicator_set_menu) set_menu;
    decltype(&::app_indicator_set_secondary_activate_target) set_secondary_activate_target;
    decltype(&::app_indicator_set_status) set_status;
    decltype(&::app_indicator_get_icon) get_icon;
};

const IndicatorApi& indicator_api() {
    static DelayLoadedLibrary library("libayatana-appindicator3.so.1");
    static const IndicatorApi api{
        VORNA_DELAYED(library, app_indicator_new),
        VORNA_DELAYED(library, app_indicator_set_title),
        VORNA_DELAYED(library, app_indicator_set_menu),
        VORNA_DELAYED(library, app_indicator_set_secondary_activate_target),
        VORNA_DELAYED(library, app_indicator_set_status),
        VORNA_DELAYED(library, app_indicator_get_icon),
    };
    return api;
}

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

std::string dump_json(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The launcher's icon sizes as pixbufs, largest last; empty without an icon table.
GList* icon_pixbufs(const AssetTable* icons) {
    GList* list = nullptr;
    if (!icons) return list;
    for (std::size_t i = 0; i < icons->count; ++i) {
        auto png = decompress_asset(icons->items[i]);
        if (!png) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) continue;
        const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()),
                                                png->size(), nullptr) &&
                        gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            list = g_list_append(list, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    return list;
}

// The tray host is another process and takes an icon by name or file: the 64-pixel icon is written
// into the user's private folder of the single instance. Empty when there is none.
std::string tray_icon_file(const AssetTable* icons, const std::optional<fs::path>& folder) {
    if (!icons || !folder) return {};
    const EmbeddedAsset* asset = find_asset(*icons, "/64.png");
    if (!asset) return {};
    auto png = decompress_asset(*asset);
    if (!png) return {};
    const auto path = *folder / "vorna-launcher-tray.png";
    // A killed start's half-written icon goes first: this folder is the single instance's, whose
    // launcher this is.
    sweep_left_temporaries(path, std::chrono::seconds(0));
    if (!write_file_atomic(path, *png, 0600)) return {};
    return path.string();
}

} // namespace

struct GtkShell::Callbacks {
    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<ServedAsset> asset;
        if (is_own_asset(uri) && path && self->context_ && self->context_->assets)
            asset = vorna::serve_asset(*self->context_->assets, path);
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the launcher",
                                        path ? path : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const gsize size = asset->body.size();
        auto* owned = new std::string(std::move(asset->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        std::string mime(asset->content_type.substr(0, asset->content_type.find(';')));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    self->context_->content_security_policy.c_str());
        soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // The view only ever shows the launcher's page, loaded when the shell asks for it: every other
    // navigation is refused (a link, a script, a reload, a dropped address, another of the launcher's
    // files, a frame), and so are new windows.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (self->page_load_asked_ && self->is_own_page(uri)) {
                self->page_load_asked_ = false;
                webkit_policy_decision_use(decision);
            } else {
                ++self->blocked_navigations_;
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            ++self->blocked_navigations_;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
        }
    }

    static GtkWidget* create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
        ++static_cast<GtkShell*>(data)->blocked_navigations_;
        return nullptr;
    }

    // No browser menu: only the editing commands stay where WebKit offers them; elsewhere none opens.
    static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                 gpointer) {
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* i = items; i; i = i->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
            if (!is_editing_action(webkit_context_menu_item_get_stock_action(item)))
                webkit_context_menu_remove(menu, item);
        }
        g_list_free(items);
        return webkit_context_menu_get_n_items(menu) == 0;
    }

    // WebKit's error page would stand at the failed address, without the page's content policy.
    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }

    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->page_shown_ = false;
        if (event == WEBKIT_LOAD_COMMITTED) {
            self->page_shown_ = self->is_own_page(webkit_web_view_get_uri(view));
            // A batch sent to the previous document may never be answered; the new page takes the next one.
            self->events_taken(true);
        }
        if (event == WEBKIT_LOAD_FINISHED && self->is_own_page(webkit_web_view_get_uri(view)) &&
            self->options_.on_page_loaded)
            self->options_.on_page_loaded();
    }

    // A crashed web process leaves a blank window: load the page again.
    static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                       gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->page_load_asked_ = true;
        webkit_web_view_load_uri(view, self->page_url_.c_str());
    }

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (self->hooks_.on_close_requested) self->hooks_.on_close_requested();
        return TRUE; // the handler hides the window or ends the launcher itself
    }

    // A command from the page: {"cmd": name, "args": {...}, "id": text}. Its answer, {"id", "ok", "value" or
    // "error"}, goes to the page in order with the events (`deliver`), never beside them; the message's own
    // reply is left empty.
    static gboolean message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                       gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        // Messages from anything but the launcher's own page are ignored.
        if (!self->view_ || !self->is_own_page(webkit_web_view_get_uri(self->view_)) ||
            !jsc_value_is_string(value))
            return FALSE;
        char* text = jsc_value_to_string(value);
        nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
        if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
            !message["cmd"].is_string())
            return FALSE;
        const auto id = message.find("id");
        if (id == message.end() || !id->is_string() ||
            id->get_ref<const std::string&>().size() > MAX_ANSWER_ID)
            return FALSE;
        std::string name = message["cmd"].get<std::string>();
        nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
        // The answer may come from a task thread; it joins the page's queue there.
        Responder responder([self, id = std::move(*id)](Result<nlohmann::json> result) {
            nlohmann::json answer =
                result ? nlohmann::json{{"id", id}, {"ok", true}, {"value", std::move(*result)}}
                       : nlohmann::json{{"id", id}, {"ok", false}, {"error", std::move(result.error())}};
            self->deliver({}, dump_json(answer));
        });
        bool handled = self->hooks_.dispatch && self->hooks_.dispatch(name, std::move(args), responder);
        if (!handled) responder.refuse("Command " + name + " not found");
        return TRUE;
    }
};

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)) {}

GtkShell::~GtkShell() = default;

void GtkShell::post_to_main(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

void GtkShell::emit(std::string_view event, nlohmann::json payload) {
    deliver(std::string(event), dump_json(payload));
}

void GtkShell::emit_json_text(std::string_view event, std::string payload_json) {
    deliver(std::string(event), std::move(payload_json));
}

// Producers only queue: one wake-up of the main loop is outstanding at a time. While the page works on a
// batch (its script runs on its own main thread), new events gather in the bounded queue and leave together
// as the next batch once the page has taken this one. An answer does not wait for that: it leaves at once
// with the events queued before it (the page runs the batches in the order they were sent), and a batch ends
// with its first answer, so that the page's work on that answer runs before any later event.
void GtkShell::deliver(std::string name, std::string text) {
    bool wake = false;
    {
        std::lock_guard g(events_lock_);
        if (name.empty())
            events_.push_answer(std::move(text));
        else
            events_.push(std::move(name), std::move(text));
        wake = !events_wake_posted_ && (events_in_flight_ == 0 || events_.has_answer());
        events_wake_posted_ = events_wake_posted_ || wake;
    }
    if (wake) post_to_main([this] { send_events(); });
}

void GtkShell::send_events() {
    std::vector<QueuedEvent> batch;
    {
        std::lock_guard g(events_lock_);
        events_wake_posted_ = false;
        if (events_in_flight_ > 0 && !events_.has_answer()) return;
        // Until the page is committed the view holds an empty document without listeners: the events would
        // only run script there, in a web process still busy starting the page; answers there are for a
        // document that is gone.
        if (!view_ || !page_shown_ || !is_own_page(webkit_web_view_get_uri(view_))) {
            (void)events_.take();
            return;
        }
        batch = events_.take(true);
        if (batch.empty()) return;
        ++events_in_flight_;
        // Answers left behind this one leave on the next turn of the main loop.
        if (events_.has_answer()) {
            events_wake_posted_ = true;
            post_to_main([this] { send_events(); });
        }
    }
    // The batch travels as one argument, JSON text [[name, payload], ..., [null, answer]], never as script
    // text.
    std::string text = "[";
    for (const auto& e : batch) {
        if (text.size() > 1) text += ',';
        text += "[" + (e.is_answer() ? std::string("null") : dump_json(e.name)) + "," + e.payload + "]";
    }
    text += "]";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "batch", "s", text.c_str());
    // WebKit copies the arguments into its message to the page but never takes the floating reference of
    // the value it is given: without a reference of our own, dropped after the call, every batch's text
    // (and so every event ever sent) would stay in memory.
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(
        view_, "if (typeof window.__vorna_deliver_all === 'function') window.__vorna_deliver_all(batch);", -1,
        args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                result, &error);
            if (v) g_object_unref(v);
            if (error) g_error_free(error);
            static_cast<GtkShell*>(data)->events_taken();
        },
        this);
    g_variant_unref(args);
}

void GtkShell::events_taken(bool all) {
    {
        std::lock_guard g(events_lock_);
        events_in_flight_ = all ? 0 : std::max(0, events_in_flight_ - 1);
        if (events_in_flight_ > 0 || events_.empty() || events_wake_posted_) return;
        events_wake_posted_ = true;
    }
    send_events();
}

Status GtkShell::open(std::string_view target) {
    std::string text(target);
    std::string uri;
    if (!text.empty() && text[0] == '/') {
        gchar* u = g_filename_to_uri(text.c_str(), nullptr, nullptr);
        if (!u) return fail("cannot open " + text);
        uri = u;
        g_free(u);
    } else {
        uri = text;
    }
    GError* error = nullptr;
    bool launched = false;
    // The browser or file manager is the player's program: it gets the player's umask. GLib words its
    // failure in the calling thread's locale; the launcher's texts are English.
    with_players_umask([&] {
        const CLocaleScope plain_words;
        launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    });
    if (!launched) {
        std::string message = error ? error->message : "cannot open " + text;
        if (error) g_error_free(error);
        return fail(message);
    }
    return {};
}

namespace {

// One folder pick: the dialog, and where its answer goes.
struct FolderPick {
    GtkFileChooserNative* dialog = nullptr;
    std::promise<std::optional<std::string>> answer;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<FolderPick> pick(static_cast<FolderPick*>(data));
    std::optional<std::string> chosen;
    // Only a local folder is a choice; a location without a plain path counts as a cancel.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    g_object_unref(pick->dialog);
    pick->answer.set_value(std::move(chosen));
}

} // namespace

std::optional<std::string> GtkShell::pick_folder() {
    auto* pick = new FolderPick();
    auto answer = pick->answer.get_future();
    // The system's native chooser, shown from the main thread; its answer arrives through the
    // response signal, so the main loop keeps running (no nested loop) while the player chooses.
    auto show = [this, pick] {
        pick->dialog = gtk_file_chooser_native_new(nullptr, window_ ? GTK_WINDOW(window_) : nullptr,
                                                   GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pick->dialog), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(pick->dialog), TRUE);
        g_signal_connect(pick->dialog, "response", G_CALLBACK(on_folder_response), pick);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(pick->dialog));
    };
    if (g_main_context_is_owner(g_main_context_default())) {
        // Never expected (the pick runs as a task), but the main thread must not wait for itself.
        show();
        while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            g_main_context_iteration(nullptr, TRUE);
        return answer.get();
    }
    post_to_main(show);
    return answer.get();
}

void GtkShell::show_main_window() {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::hide_main_window() {
    if (window_) gtk_widget_hide(window_);
}

Status GtkShell::create_tray(const TraySpec& spec) {
    if (indicator_) return fail("the tray icon exists already");
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return fail("cannot create the tray menu");
    for (const auto& item : spec.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (!widget) return fail("cannot create the tray menu item " + item.id);
        // The item is found by its id; its text may change with the page's language.
        g_object_set_data_full(G_OBJECT(widget), "vorna-tray-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                             auto* self = static_cast<GtkShell*>(data);
                             const char* id =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vorna-tray-id"));
                             if (id && self->hooks_.on_tray_menu) self->hooks_.on_tray_menu(id);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
        tray_items_.emplace_back(item.id, widget);
    }
    const std::string id = context_ ? context_->identifier : std::string("vorna-launcher");
    const std::string icon = tray_icon_file(context_ ? context_->icons : nullptr, instance_dir_);
    const IndicatorApi& tray = indicator_api();
    indicator_ = tray.make(id.c_str(), icon.empty() ? "applications-games" : icon.c_str(),
                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("cannot create the tray icon");
    tray.set_title(indicator_, spec.tooltip.c_str());
    // The menu opens on the icon; an indicator reports no plain click, so its secondary activation
    // (middle click) stands for it and chooses the first item ("open": show the window).
    tray.set_menu(indicator_, GTK_MENU(menu));
    if (!tray_items_.empty()) tray.set_secondary_activate_target(indicator_, tray_items_.front().second);
    tray.set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    has_tray_.store(true);
    relabel_tray_items();
    return {};
}

bool GtkShell::has_tray() const {
    return has_tray_.load();
}

void GtkShell::set_tray_labels(std::string open_label, std::string quit_label) {
    {
        std::lock_guard g(labels_lock_);
        open_label_ = std::move(open_label);
        quit_label_ = std::move(quit_label);
    }
    post_to_main([this] { relabel_tray_items(); });
}

void GtkShell::relabel_tray_items() {
    auto [open_label, quit_label] = tray_labels();
    for (auto& [id, widget] : tray_items_) {
        if (id == "open") gtk_menu_item_set_label(GTK_MENU_ITEM(widget), open_label.c_str());
        if (id == "quit") gtk_menu_item_set_label(GTK_MENU_ITEM(widget), quit_label.c_str());
    }
}

bool GtkShell::activate_tray_item(const std::string& id) {
    for (auto& [item_id, widget] : tray_items_)
        if (item_id == id) {
            gtk_menu_item_activate(GTK_MENU_ITEM(widget));
            return true;
        }
    return false;
}

std::string GtkShell::tray_item_label(const std::string& id) const {
    for (const auto& [item_id, widget] : tray_items_)
        if (item_id == id) {
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            return label ? label : "";
        }
    return "";
}

std::string GtkShell::tray_icon() const {
    const char* icon = indicator_ ? indicator_api().get_icon(indicator_) : nullptr;
    return icon ? icon : "";
}

bool GtkShell::window_visible() const {
    return window_ && gtk_widget_get_visible(window_);
}

std::pair<std::string, std::string> GtkShell::tray_labels() const {
    std::lock_guard g(labels_lock_);
    return {open_label_, quit_label_};
}

void GtkShell::request_exit(int code) {
    // At once, from whichever thread asks (the quit path holds the settings lock meanwhile, so no
    // settings file is being written). Every setting was written when it changed; the threads are
    // not waited for, nor is a stream another thread holds.
    exit_now(code);
}

Status GtkShell::run(const AppContext& context, ShellHooks hooks) {
    context_ = &context;
    hooks_ = std::move(hooks);
    page_url_ = page_prefix() + context.window.page;
    // One launcher per user: a second start hands its arguments to the running one, which shows its
    // window, and ends before it opens a window of its own. The folder is asked for once; the tray's
    // icon goes beside the lock. Without one there is no single instance.
    instance_dir_ = single_instance_dir();
    const auto on_second = [this](InstanceHandOver h) {
        post_to_main([this, h = std::move(h)] {
            if (hooks_.on_second_instance) hooks_.on_second_instance(h.args, h.cwd);
        });
    };
    if (instance_dir_ && claim_single_instance(context.identifier, current_process_hand_over(), on_second,
                                               *instance_dir_) == InstanceRole::Second)
        exit_now(0);
    // WebKit makes a script context of its own in this process at the first script result or page message, on
    // the main thread, while the web process waits for the page's response decision. The script engine's
    // process-wide set-up, done here on a helper thread while GTK starts, takes most of that wait away (~7 ms
    // measured).
    std::jthread engine_setup([] { g_object_unref(jsc_context_new()); });
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(context.product_name.c_str());

    // The page's own origin: compiled-in files only.
    WebKitWebContext* web = make_web_context();
    prefer_desktop_languages(web);
    webkit_web_context_register_uri_scheme(web, std::string(ASSET_SCHEME).c_str(), Callbacks::serve_asset,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ASSET_SCHEME).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge =
        webkit_user_script_new(PAGE_BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    if (!options_.test_user_script.empty()) {
        WebKitUserScript* extra =
            webkit_user_script_new(options_.test_user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, extra);
        webkit_user_script_unref(extra);
    }
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + MESSAGE_HANDLER).c_str(),
                     G_CALLBACK(Callbacks::message_with_reply), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER,
                                                                                nullptr))
        return fail("cannot register the page's message handler");

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
    // The page is drawn in software, without WebKit's GPU compositor. On a machine without a GPU driver the
    // compositor runs on Mesa's software renderer: it kept the web process ~160 MiB larger from the start and
    // compiled a shader for every new kind of drawing, so that the first opening of a view took up to a
    // second and a half (Settings); drawn in software, every first opening takes well under 300 ms.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Callbacks::create_web_view), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Callbacks::web_process_terminated), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(Callbacks::context_menu), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(Callbacks::load_failed), this);

    // The page starts loading (and WebKit its web process) before the window is built around the view.
    const WindowConfig& w = context.window;
    page_load_asked_ = true;
    webkit_web_view_load_uri(view_, page_url_.c_str());
    // The web process sets up its script engine at the first script it runs. A trivial one, sent now, runs in
    // the empty document while the process waits for the page, so that the page's own scripts find the engine
    // ready (measured: the first drawing 35–55 ms earlier than without it).
    webkit_web_view_call_async_javascript_function(view_, "return 0;", -1, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    // No larger than the work area of the monitor it opens on (the one GTK centres it on): on a small screen
    // the window would otherwise reach past its edge with Play off screen. A window that had to shrink is
    // also maximized, so that a window manager fits it, frame and all, into that area.
    const GdkRectangle area = opening_workarea();
    const WindowFit fit = fit_window(w, area.width, area.height);
    gtk_window_set_default_size(GTK_WINDOW(window_), fit.width, fit.height);
    GdkGeometry hints{};
    hints.min_width = fit.min_width;
    hints.min_height = fit.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (fit.shrunk) gtk_window_maximize(GTK_WINDOW(window_));
    if (GList* icons = icon_pixbufs(context.icons)) {
        gtk_window_set_default_icon_list(icons);
        gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
        g_list_free_full(icons, g_object_unref);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::delete_event), this);

    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));

    if (hooks_.setup) hooks_.setup();
    gtk_main();

    // Every setting was written when it changed; the threads are not waited for.
    exit_now(0);
}

} // namespace vorna
