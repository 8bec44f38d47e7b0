#include "lib/dialogs.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/text.hpp"
#include "lib/asset_server.hpp"
#include "records/json_write.hpp"

namespace zelvo::shell {

namespace {

std::string string_option(const nlohmann::json& options, const char* key) {
    if (options.is_object()) {
        auto it = options.find(key);
        if (it != options.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

bool bool_option(const nlohmann::json& options, const char* key) {
    if (!options.is_object()) return false;
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

// "*.mp4" matched regardless of case, as the dialogs of other systems do.
std::string extension_pattern(std::string_view ext) {
    std::string p = "*.";
    for (char c : ext) {
        char lo = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (lo != up) {
            p += '[';
            p += lo;
            p += up;
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            p += '[';
            p += c;
            p += ']';
        } else {
            p += c;
        }
    }
    return p;
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    if (!options.is_object()) return;
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = string_option(f, "name");
        gtk_file_filter_set_name(filter, name.c_str());
        auto exts = f.find("extensions");
        if (exts != f.end() && exts->is_array()) {
            for (const auto& e : *exts) {
                if (!e.is_string()) continue;
                std::string ext = e.get<std::string>();
                if (ext == "*") gtk_file_filter_add_pattern(filter, "*");
                else if (!ext.empty()) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

struct Pending {
    GtkFileChooserNative* dialog;
    bool multiple;
    bool open;  // what the user opened may be shown by the page
    DialogDone done;
};

// The words GIO adds to the display name of a file whose name is not valid
// UTF-8 ("caf\uFFFD.mp4 (invalid encoding)"), in the user's language or in
// English: their length when name ends with them, else 0.
std::size_t invalid_encoding_note(std::string_view name) {
    constexpr const char* english = " (invalid encoding)";
    for (std::string_view note : {std::string_view(g_dgettext("glib20", english)), std::string_view(english)})
        if (name.size() > note.size() && name.substr(name.size() - note.size()) == note) return note.size();
    return 0;
}

// Paths travel through the page as text, exactly: a name that is not valid
// UTF-8 would come back as another name. The chooser names such a file by
// its bytes or, when the name was taken from the list into its location
// field, by its display name, "caf\uFFFD.mp4 (invalid encoding)", which
// names no file. Either is unusable: the page is told so, with the name made
// readable (U+FFFD for what is not UTF-8, without GIO's note), and keeps its
// earlier choice. Gives that readable name, or nothing for a usable path.
std::optional<std::string> unusable_name(const char* filename) {
    const std::string_view path(filename);
    if (!text::is_valid_utf8(path)) return text::lossy_utf8(path);
    constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
    const std::size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t note = invalid_encoding_note(base);
    if (note == 0 || base.substr(0, base.size() - note).find(replacement) == std::string_view::npos ||
        g_file_test(filename, G_FILE_TEST_EXISTS))
        return std::nullopt;
    return std::string(path.substr(0, path.size() - note));
}

// What the open dialog may hand on: a path of a file that exists.
bool can_hand_on(const Pending& p, const char* filename) {
    return !p.open || g_file_test(filename, G_FILE_TEST_EXISTS);
}

std::string path_json(const Pending& p, const char* filename) {
    if (p.open) allow_asset(filename);
    return json::quote(filename);
}

// The answer for one chosen file: its path, {"unusableName": ...}, or null.
std::string answer_for(const Pending& p, const char* filename) {
    if (!filename || !*filename) return "null";
    if (auto name = unusable_name(filename)) return "{\"unusableName\":" + json::quote(*name) + "}";
    return can_hand_on(p, filename) ? path_json(p, filename) : "null";
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        if (p->multiple) {
            // Unusable names are left out of the list; when nothing else was
            // chosen, the first of them is the answer.
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            std::vector<std::string> items;
            std::string unusable;
            for (GSList* f = files; f; f = f->next) {
                std::string one = answer_for(*p, static_cast<const char*>(f->data));
                if (one.front() == '"') items.push_back(std::move(one));
                else if (one.front() == '{' && unusable.empty()) unusable = std::move(one);
            }
            g_slist_free_full(files, g_free);
            std::string list(1, '[');
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) list.push_back(',');
                list.append(items[i]);
            }
            list.push_back(']');
            if (!items.empty()) answer = std::move(list);
            else if (!unusable.empty()) answer = std::move(unusable);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            answer = answer_for(*p, name);
            g_free(name);
        }
    }
    gtk_native_dialog_destroy(dialog);
    g_object_unref(p->dialog);
    p->done(std::move(answer));
}

void show(GtkFileChooserNative* dialog, bool multiple, bool open, DialogDone done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* p = new Pending{dialog, multiple, open, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void keep_recent_files_unwritten() {
    // The manager writes the list, and reads it again after a change on
    // disk, in the default handler of its "changed" signal, which the
    // choosers' additions raise. Switching recent files off in the settings
    // instead would make that handler write an empty list over the user's.
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    GTK_RECENT_MANAGER_GET_CLASS(manager)->changed = [](GtkRecentManager*) {};
}

void show_open_dialog(GtkWindow* parent, const nlohmann::json& options, DialogDone done) {
    const bool directory = bool_option(options, "directory");
    const bool multiple = bool_option(options, "multiple");
    std::string title = string_option(options, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!directory) add_filters(chooser, options);
    std::string def = string_option(options, "defaultPath");
    if (!def.empty()) {
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, def.c_str());
        else gtk_file_chooser_set_filename(chooser, def.c_str());
    }
    show(dialog, multiple, true, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const nlohmann::json& options, DialogDone done) {
    std::string title = string_option(options, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, options);
    std::string def = string_option(options, "defaultPath");
    if (!def.empty()) {
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, def.c_str());
        } else {
            gchar* dir = g_path_get_dirname(def.c_str());
            gchar* base = g_path_get_basename(def.c_str());
            if (def.find('/') != std::string::npos && g_file_test(dir, G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, dir);
            gtk_file_chooser_set_current_name(chooser, base);
            g_free(dir);
            g_free(base);
        }
    }
    show(dialog, false, false, std::move(done));
}

}  // namespace zelvo::shell
