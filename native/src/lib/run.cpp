// The window shell on GTK 3 and WebKitGTK, and the start-up `run`.
//
// One window, one web view on the embedded page (served from the "zelvo"
// scheme), the page's global object injected at document start, commands
// carried by a script message handler with reply and run to their end on the
// main thread, events queued from any thread to the main loop and held back
// while a command's answer is on its way to the page, the asset server for
// local files, file dialogs, file drops and the link opener. SIGTERM, SIGINT
// and SIGHUP close the window.
#include "lib/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/conversion.hpp"
#include "engine/dispatcher.hpp"
#include "engine/shell.hpp"
#include "engine/state.hpp"
#include "engine/text.hpp"
#include "lib/asset_server.hpp"
#include "lib/bridge_script.hpp"
#include "lib/config.hpp"
#include "lib/dialogs.hpp"
#include "lib/embedded.hpp"
#include "lib/setup.hpp"
#include "lib/web_util.hpp"
#include "platform/platform.hpp"
#include "records/json_read.hpp"
#include "records/json_write.hpp"

namespace zelvo {

namespace {

// The window icon: 32 by 32 RGBA, 4,096 bytes.
constexpr unsigned char kWindowIcon[] = {
#include "lib/window_icon.inc"
};
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

#ifdef ZELVO_AUTOMATION
AutomationOptions g_automation;
#endif

[[noreturn]] void fail(std::string_view what) {
    std::cerr << "error while running the application: " << what << std::endl;
    std::_Exit(config::kStartupFailureExit);
}

std::string ok_envelope(std::string_view value_json) {
    std::string s = "{\"ok\":true,\"value\":";
    s += value_json;
    s += "}";
    return s;
}

std::string error_envelope(std::string_view text) {
    return "{\"ok\":false,\"error\":" + json::quote(text::lossy_utf8(text)) + "}";
}

bool is_page_address(std::string_view uri) {
    constexpr std::string_view kPrefix = "zelvo://app/";
    return uri.substr(0, kPrefix.size()) == kPrefix;
}

// The page's own document (a fragment of it included): the only address the
// view may show.
bool is_page_document(std::string_view uri) {
    const std::string_view page = config::kPageUrl;
    return uri == page || (uri.substr(0, page.size()) == page && uri.size() > page.size() &&
                           uri[page.size()] == '#');
}

// The soft limit on open files up to the hard one, so that the web view's
// processes, ffmpeg's pipes and the asset server's connections never run
// short of descriptors under the usual soft limit of 1024.
void raise_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

class GtkShell final : public Shell {
public:
    GtkShell() {
        if (auto exe = platform::executable_path()) resource_dir_ = platform::parent_directory(*exe);
    }

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::string(event), std::move(payload_json));
        schedule_locked();
    }

    Expected<std::string> resource_dir() const override {
        if (resource_dir_) return *resource_dir_;
        return unexpected("unable to determine the resource folder");
    }

    ConversionState* state() override { return &state_; }

    // Main thread only from here on.
    GMainLoop* loop = nullptr;  // the program's main loop
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    App app;  // this shell, as the engine's handle

    // A drop that waits for its file list.
    GdkDragContext* drop_context = nullptr;
    int drop_x = 0, drop_y = 0;

    // The session's secret, known only to the bridge script of the top frame.
    std::string secret;

#ifdef ZELVO_AUTOMATION
    // The context menus shown since the tests last asked, as JSON texts.
    std::vector<std::string> menus;
#endif

    // A command's answer has been handed to the web view: events wait until
    // the page has settled it (answer_settled), so none overtakes it.
    void answer_sent() { ++answers_in_flight_; }
    void answer_settled() {
        if (answers_in_flight_ > 0) --answers_in_flight_;
        schedule();
    }
    // A new document: answers to the old one will never be settled.
    void forget_answers() {
        answers_in_flight_ = 0;
        schedule();
    }

private:
    void schedule() {
        std::lock_guard lock(mutex_);
        schedule_locked();
    }
    void schedule_locked() {
        if (scheduled_ || queue_.empty()) return;
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::flush_events, this, nullptr);
    }

    static gboolean flush_events(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::vector<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lock(self->mutex_);
            self->scheduled_ = false;
            // Held back until the page has settled the answers on their way;
            // answer_settled() schedules the delivery again.
            if (self->answers_in_flight_ > 0) return G_SOURCE_REMOVE;
            batch.swap(self->queue_);
        }
        if (!self->view || batch.empty()) return G_SOURCE_REMOVE;
        // Names and payloads travel as fully escaped string literals and are
        // parsed in the page, so no payload text can end the script early.
        std::string script = "window.__zelvoEvents && window.__zelvoEvents([";
        bool first = true;
        for (const auto& [name, payload] : batch) {
            if (!first) script += ",";
            first = false;
            script += "[";
            script += web::js_string_literal(name);
            script += ",";
            script += web::js_string_literal(payload);
            script += "]";
        }
        script += "]);";
        webkit_web_view_evaluate_javascript(self->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
    }

    std::optional<std::string> resource_dir_;
    ConversionState state_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> queue_;
    bool scheduled_ = false;
    int answers_in_flight_ = 0;  // main thread only
};

// --- the page files ------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* bytes,
                 const char* content_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type);
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const embedded::File* file = nullptr;
    if (is_page_address(uri)) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        file = embedded::find(path ? path : "");
    }
    std::optional<std::string> body;
    if (file) body = embedded::content(*file);
    if (!body) {
        finish_with(request, 404, "Not Found", g_bytes_new_static("", 0), "text/plain");
        return;
    }
    auto* copy = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               copy);
    finish_with(request, 200, "OK", bytes, std::string(web::page_content_type(file->path)).c_str());
}

// --- the command bridge --------------------------------------------------

void reply_with(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

void open_link(const std::string& url, WebKitScriptMessageReply* reply, JSCContext* ctx) {
    if (!web::link_in_scope(url)) {
        reply_with(reply, ctx, error_envelope("url not allowed by the scope: " + url));
        return;
    }
#ifdef ZELVO_AUTOMATION
    if (!g_automation.link_log.empty()) {
        std::ofstream(g_automation.link_log, std::ios::app) << url << "\n";
        reply_with(reply, ctx, ok_envelope("null"));
        return;
    }
#endif
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "cannot open the address";
        g_clear_error(&err);
        reply_with(reply, ctx, error_envelope(text));
        return;
    }
    reply_with(reply, ctx, ok_envelope("null"));
}

void answer_dialog(WebKitScriptMessageReply* reply, JSCContext* ctx, bool save,
                   const nlohmann::json& options, GtkWindow* parent) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto done = [reply, ctx](std::string answer) {
        reply_with(reply, ctx, ok_envelope(answer));
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
    };
    if (save) shell::show_save_dialog(parent, options, std::move(done));
    else shell::show_open_dialog(parent, options, std::move(done));
}

// The menus' items as the tests read them back.
#ifdef ZELVO_AUTOMATION
std::string menu_item_name(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item)) return "-";
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
    default: return "other " + std::to_string(static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
    }
}
#endif

void handle_message(GtkShell* shell, const nlohmann::json& msg, WebKitScriptMessageReply* reply,
                    JSCContext* ctx) {
    const std::string kind = msg["kind"].get<std::string>();
    static const nlohmann::json kNoArgs = nlohmann::json::object();

    if (kind == "invoke") {
        std::string cmd = msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
        const nlohmann::json& args = msg.contains("args") ? msg["args"] : kNoArgs;
        bool answered = false;
        auto answer = [&](const std::string& envelope) {
            answered = true;
            reply_with(reply, ctx, envelope);
            shell->answer_sent();
        };
        auto respond = [&](CommandReply r) {
            if (answered) return;
            if (r.ok && cmd == "trim_snapshot") {
                // The preview frame made for the page may be shown by it.
                auto frame = json::parse_bounded(r.body);
                if (frame.ok() && frame->is_string()) shell::allow_frame(frame->get<std::string>());
            }
            answer(r.ok ? ok_envelope(r.body) : error_envelope(r.body));
        };
        bool handled = true;
        try {
            handled = invoke_handler(shell->app, cmd, args, respond);
        } catch (const std::exception& e) {
            // Nothing may unwind into the web view's callback.
            respond({false, std::string("command ") + cmd + " failed: " + e.what()});
        }
        if (!handled) answer(error_envelope("command " + cmd + " not found"));
        else if (!answered) answer(error_envelope("command " + cmd + " gave no answer"));
        return;
    }
    if (kind == "settled") {
        reply_with(reply, ctx, ok_envelope("null"));
        shell->answer_settled();
        return;
    }
    if (kind == "dialog-open" || kind == "dialog-save") {
        const nlohmann::json& options = msg.contains("options") ? msg["options"] : kNoArgs;
        answer_dialog(reply, ctx, kind == "dialog-save", options, shell->window);
        return;
    }
    if (kind == "open-url") {
        std::string url = msg.contains("url") && msg["url"].is_string() ? msg["url"].get<std::string>() : "";
        open_link(url, reply, ctx);
        return;
    }
#ifdef ZELVO_AUTOMATION
    if (kind == "test-emit") {
        // Emits an event from a worker thread, as a conversion does.
        std::string event = msg.contains("event") && msg["event"].is_string() ? msg["event"].get<std::string>() : "";
        std::string payload = msg.contains("payload") && msg["payload"].is_string() ? msg["payload"].get<std::string>() : "null";
        App app = shell->app;
        std::thread([app, event, payload] { app->emit(event, payload); }).detach();
        reply_with(reply, ctx, ok_envelope("null"));
        return;
    }
    if (kind == "test-context-menus") {
        // The context menus shown since the last question, oldest first.
        std::string list = "[";
        for (std::size_t i = 0; i < shell->menus.size(); ++i) list += (i ? "," : "") + shell->menus[i];
        list += "]";
        shell->menus.clear();
        reply_with(reply, ctx, ok_envelope(list));
        return;
    }
#endif
    reply_with(reply, ctx, error_envelope("unknown message kind " + text::excerpt(kind)));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    if (!jsc_value_is_string(value)) {
        reply_with(reply, ctx, error_envelope("invalid message: expected a JSON text"));
        return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);

    // Read with its nesting bounded: nothing later recurses as deep as a
    // hostile text would make it.
    auto parsed = json::parse_bounded(text);
    if (!parsed.ok()) {
        reply_with(reply, ctx, error_envelope("invalid message: " + text::excerpt(parsed.error())));
        return TRUE;
    }
    const nlohmann::json& envelope = *parsed;
    // Only the top frame's bridge knows the secret.
    const bool from_page = envelope.is_object() && envelope.contains("secret") &&
                           envelope["secret"].is_string() &&
                           web::constant_time_equal(envelope["secret"].get<std::string>(), shell->secret);
    if (!from_page) {
        reply_with(reply, ctx, error_envelope("invalid message: not from the page"));
        return TRUE;
    }
    auto it = envelope.find("message");
    if (it == envelope.end() || !it->is_object() || !it->contains("kind") || !(*it)["kind"].is_string()) {
        reply_with(reply, ctx, error_envelope("invalid message: " + text::excerpt(text)));
        return TRUE;
    }
    handle_message(shell, *it, reply, ctx);
    return TRUE;
}

// --- context menu --------------------------------------------------------

// Inside an editable field the menu keeps its editing items; elsewhere there
// is no menu at all (the web view's own offers navigation, links and media
// actions the program has no use for).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) {
    [[maybe_unused]] auto* shell = static_cast<GtkShell*>(data);
    bool show = webkit_hit_test_result_context_is_editable(hit);
    if (show) {
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        bool last_was_separator = true;  // none at the top
        for (GList* l = items; l; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            bool keep;
            if (webkit_context_menu_item_is_separator(item)) {
                keep = !last_was_separator;
            } else {
                switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_CUT:
                case WEBKIT_CONTEXT_MENU_ACTION_COPY:
                case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
                case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                    keep = true;
                    break;
                default:
                    keep = false;
                }
            }
            if (keep) last_was_separator = webkit_context_menu_item_is_separator(item);
            else webkit_context_menu_remove(menu, item);
        }
        g_list_free(items);
        if (WebKitContextMenuItem* tail = webkit_context_menu_last(menu);
            tail && webkit_context_menu_item_is_separator(tail))
            webkit_context_menu_remove(menu, tail);
        show = webkit_context_menu_get_n_items(menu) > 0;
    }
#ifdef ZELVO_AUTOMATION
    std::string record = "{\"editable\":";
    record += webkit_hit_test_result_context_is_editable(hit) ? "true" : "false";
    record += ",\"items\":[";
    if (show) {
        bool first = true;
        for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
            if (!first) record += ",";
            first = false;
            record += json::quote(menu_item_name(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
        }
    }
    record += "]}";
    shell->menus.push_back(std::move(record));
#endif
    return show ? FALSE : TRUE;  // TRUE: nothing is shown
}

// A conversion that nobody can see any longer (the window closes, the page
// is lost) is cancelled as "Annulla" cancels it: its ffmpeg is ended, a pass
// that is still finishing included, and no later pass starts.
void end_running_conversion(ConversionState& state) { (void)cancel_conversion(state); }

// --- navigation ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The view never leaves the page's own document (a reload of it
        // included); links the page hands to the link opener never get
        // here. The page has no frames, and none may load a document: a
        // frame of the page's own origin could reach the bridge through its
        // parent. So a frame's srcdoc text is refused here, and a frame that
        // asks for the page's address is refused at its response below.
        if (is_page_document(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
            !webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);  // no frame's document; nothing is downloaded
            return TRUE;
        }
        return FALSE;
    }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->forget_answers();
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->forget_answers();
    // The page that started a conversion is gone, and the page loaded in its
    // place starts idle, with no way to see or stop it: the conversion ends
    // here, as it does when the window closes.
    end_running_conversion(*shell->state());
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        std::cerr << "zelvo-video-converter: the web process ended ("
                  << (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed")
                  << "); reloading the page\n";
        webkit_web_view_load_uri(view, std::string(config::kPageUrl).c_str());
    }
    return FALSE;
}

// --- file drop -----------------------------------------------------------

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    GList* targets = gdk_drag_context_list_targets(context);
    if (!g_list_find(targets, uri_list_atom())) return FALSE;  // not files: the view's own
    shell->drop_context = context;
    shell->drop_x = x;
    shell->drop_y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (context != shell->drop_context) return;  // the view's own request while dragging
    shell->drop_context = nullptr;
    g_signal_stop_emission_by_name(widget, "drag-data-received");

    // Paths travel through the page as text, exactly: a name that is not
    // valid UTF-8 would come back as another name. Such a file is not handed
    // on; it is named in unusableNames, made readable (U+FFFD for what is not
    // UTF-8), so that a drop of nothing else still reaches the page, which
    // tells the user.
    std::vector<std::string> paths;
    std::vector<std::string> unusable;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                if (*file && text::is_valid_utf8(file)) {
                    paths.emplace_back(file);
                    shell::allow_asset(file);
                } else if (*file) {
                    unusable.push_back(text::lossy_utf8(file));
                }
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty() && unusable.empty()) return;

    const auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ",";
            out += json::quote(items[i]);
        }
        return out + "]";
    };
    const double scale = gtk_widget_get_scale_factor(widget);
    std::string payload = "{\"paths\":" + list(paths);
    if (!unusable.empty()) payload += ",\"unusableNames\":" + list(unusable);
    payload += ",\"position\":{\"x\":" + json::format_float(shell->drop_x * scale) +
               ",\"y\":" + json::format_float(shell->drop_y * scale) + "}}";
    shell->emit(config::kFileDropEvent, std::move(payload));
}

// --- automation (test build only) ----------------------------------------

#ifdef ZELVO_AUTOMATION
WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkShell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
    webkit_application_info_set_version(info, config::kVersionMajor, config::kVersionMinor,
                                        config::kVersionMicro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), data);
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->window) gtk_widget_destroy(GTK_WIDGET(shell->window));
}
#endif

// --- the end -------------------------------------------------------------

// SIGTERM, SIGINT and SIGHUP close the window, as the user would: the loop
// ends and the running conversion's ffmpeg is ended with the program.
gboolean on_end_signal(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->window) gtk_widget_destroy(GTK_WIDGET(shell->window));
    else g_main_loop_quit(shell->loop);
    return G_SOURCE_CONTINUE;
}

}  // namespace

#ifdef ZELVO_AUTOMATION
void set_automation_options(AutomationOptions options) { g_automation = std::move(options); }
#endif

void run() {
    // The application: one managed ConversionState, the setup hook, the file
    // dialogs, the link opener and the command dispatcher.
    raise_file_limit();
    auto shell = std::make_shared<GtkShell>();
    shell->app = shell;

    g_set_prgname(std::string(config::kIdentifier).c_str());
    g_set_application_name(std::string(config::kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) fail("cannot open the display (gtk_init_check failed)");
    shell->loop = g_main_loop_new(nullptr, FALSE);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, shell.get());
    shell::keep_recent_files_unwritten();

    auto asset_base = shell::start_asset_server();
    if (!asset_base.ok()) fail("cannot start the asset server: " + asset_base.error());
    auto secret = web::random_token();
    if (!secret) fail("cannot read the system's random generator");
    shell->secret = *secret;

    // Website data stays in memory: the program writes no files of its own.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, std::string(config::kPageScheme).c_str(),
                                           on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        security, std::string(config::kPageScheme).c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

    bool automation = false;
#ifdef ZELVO_AUTOMATION
    automation = true;
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script_text = shell::bridge_script(*asset_base, shell->secret, automation);
    WebKitUserScript* script = webkit_user_script_new(
        script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + shell::kMessageHandler).c_str(),
                     G_CALLBACK(on_message), shell.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, shell::kMessageHandler, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

#ifdef ZELVO_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), shell.get());
#endif

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", automation, nullptr));
    g_object_unref(settings);
    shell->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), shell.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), shell.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), shell.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), shell.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), shell.get());
#ifdef ZELVO_AUTOMATION
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), shell.get());
#endif

    // The window "main": not centred, resizable, at least 400 wide.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = GTK_WINDOW(window);
    gtk_widget_set_name(window, std::string(config::kWindowLabel).c_str());
    gtk_window_set_title(GTK_WINDOW(window), std::string(config::kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config::kWindowWidth, config::kWindowHeight);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    GdkGeometry geometry{};
    geometry.min_width = config::kWindowMinWidth;
    geometry.min_height = -1;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // The icon by its name when the icon theme has it (an installed program),
    // otherwise the compiled-in image.
    const std::string icon_name(config::kIdentifier);
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str())) {
        gtk_window_set_icon_name(GTK_WINDOW(window), icon_name.c_str());
    } else {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIcon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                   32 * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkShell*>(data);
                         self->view = nullptr;
                         g_main_loop_quit(self->loop);
                     }),
                     shell.get());

    webkit_web_view_load_uri(view, std::string(config::kPageUrl).c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    // The setup hook runs once, before the loop handles anything else.
    setup_app(shell->app);

    // The loop is the program's own rather than gtk_main(): on its way out,
    // gtk_main() writes the recent-files list with what the file choosers
    // added to it, and this program writes no such list. The other thing it
    // does there, handing what the user copied to the clipboard manager, is
    // done below.
    g_main_loop_run(shell->loop);

    end_running_conversion(*shell->state());
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached conversion threads may still be running: leave without
    // running static destructors under them.
    std::_Exit(0);
}

}  // namespace zelvo
