// The window shell on GTK 3 and WebKitGTK, and the start-up `run`.
//
// One window, one web view on the embedded page (served from the "zelvo"
// scheme), the page's global object injected at document start, commands
// carried by a script message handler with reply and run to their end on the
// main thread, events queued from any thread to the main loop, the asset
// server for local files, file dialogs, file drops and the link opener.
#include "lib/run.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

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

class GtkShell final : public Shell {
public:
    GtkShell() {
        if (auto exe = platform::executable_path()) resource_dir_ = platform::parent_directory(*exe);
    }

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::string(event), std::move(payload_json));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::flush_events, this, nullptr);
        }
    }

    Expected<std::string> resource_dir() const override {
        if (resource_dir_) return *resource_dir_;
        return unexpected("unable to determine the resource folder");
    }

    ConversionState* state() override { return &state_; }

    // Main thread only from here on.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    App app;  // this shell, as the engine's handle

    // A drop that waits for its file list.
    GdkDragContext* drop_context = nullptr;
    int drop_x = 0, drop_y = 0;

private:
    static gboolean flush_events(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::vector<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->queue_);
            self->scheduled_ = false;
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

    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
        reply_with(reply, ctx, error_envelope("invalid message: " + text::lossy_utf8(text)));
        return TRUE;
    }
    const std::string kind = msg["kind"].get<std::string>();
    static const nlohmann::json kNoArgs = nlohmann::json::object();

    if (kind == "invoke") {
        std::string cmd = msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
        const nlohmann::json& args = msg.contains("args") ? msg["args"] : kNoArgs;
        bool answered = false;
        auto respond = [&](CommandReply r) {
            if (answered) return;
            answered = true;
            reply_with(reply, ctx, r.ok ? ok_envelope(r.body) : error_envelope(r.body));
        };
        bool handled = true;
        try {
            handled = invoke_handler(shell->app, cmd, args, respond);
        } catch (const std::exception& e) {
            // Nothing may unwind into the web view's callback.
            respond({false, std::string("command ") + cmd + " failed: " + e.what()});
        }
        if (!handled) reply_with(reply, ctx, error_envelope("command " + cmd + " not found"));
        else if (!answered) reply_with(reply, ctx, error_envelope("command " + cmd + " gave no answer"));
        return TRUE;
    }
    if (kind == "dialog-open" || kind == "dialog-save") {
        const nlohmann::json& options = msg.contains("options") ? msg["options"] : kNoArgs;
        answer_dialog(reply, ctx, kind == "dialog-save", options, shell->window);
        return TRUE;
    }
    if (kind == "open-url") {
        std::string url = msg.contains("url") && msg["url"].is_string() ? msg["url"].get<std::string>() : "";
        open_link(url, reply, ctx);
        return TRUE;
    }
#ifdef ZELVO_AUTOMATION
    if (kind == "test-emit") {
        // Emits an event from a worker thread, as a conversion does.
        std::string event = msg.contains("event") && msg["event"].is_string() ? msg["event"].get<std::string>() : "";
        std::string payload = msg.contains("payload") && msg["payload"].is_string() ? msg["payload"].get<std::string>() : "null";
        App app = shell->app;
        std::thread([app, event, payload] { app->emit(event, payload); }).detach();
        reply_with(reply, ctx, ok_envelope("null"));
        return TRUE;
    }
#endif
    reply_with(reply, ctx, error_envelope("unknown message kind " + kind));
    return TRUE;
}

// --- navigation ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The view never leaves the program's page; links the page hands to
        // the link opener never get here.
        if (is_page_address(uri) || uri == "about:blank" || uri == "about:srcdoc")
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);  // nothing is downloaded
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer) {
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        std::cerr << "zelvo-video-converter: the web process ended; reloading the page\n";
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

    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.push_back(text::lossy_utf8(file));
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) return;

    const double scale = gtk_widget_get_scale_factor(widget);
    std::string payload = "{\"paths\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) payload += ",";
        payload += json::quote(paths[i]);
    }
    payload += "],\"position\":{\"x\":" + json::format_float(shell->drop_x * scale) +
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

// A conversion still running when the window closes would go on without
// anyone to see it: its ffmpeg is ended with the program.
void end_running_conversion(ConversionState& state) {
    auto guard = state.child.lock();
    if (guard->has_value()) {
        (void)(*guard)->kill();
        (void)(*guard)->wait();
        guard->reset();
    }
}

}  // namespace

#ifdef ZELVO_AUTOMATION
void set_automation_options(AutomationOptions options) { g_automation = std::move(options); }
#endif

void run() {
    // The application: one managed ConversionState, the setup hook, the file
    // dialogs, the link opener and the command dispatcher.
    auto shell = std::make_shared<GtkShell>();
    shell->app = shell;

    g_set_prgname(std::string(config::kIdentifier).c_str());
    g_set_application_name(std::string(config::kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) fail("cannot open the display (gtk_init_check failed)");

    auto asset_base = shell::start_asset_server();
    if (!asset_base.ok()) fail("cannot start the asset server: " + asset_base.error());

    // Website data stays in memory: the program writes no files of its own.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, std::string(config::kPageScheme).c_str(),
                                           on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        security, std::string(config::kPageScheme).c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script_text = shell::bridge_script(*asset_base);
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

    bool automation = false;
#ifdef ZELVO_AUTOMATION
    automation = true;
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
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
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
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIcon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                               32 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<GtkShell*>(data)->view = nullptr;
                         gtk_main_quit();
                     }),
                     shell.get());

    webkit_web_view_load_uri(view, std::string(config::kPageUrl).c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    // The setup hook runs once, before the loop handles anything else.
    setup_app(shell->app);

    gtk_main();

    end_running_conversion(*shell->state());
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached conversion threads may still be running: leave without
    // running static destructors under them.
    std::_Exit(0);
}

}  // namespace zelvo
