// The file dialogs for the page: GTK file choosers, answered asynchronously.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace zelvo::shell {

// Gets the answer as JSON text: the chosen path, a list of paths (open with
// multiple), {"unusableName": name} when the file chosen has a name that is
// not valid UTF-8 (name made readable, U+FFFD for what is not UTF-8), or
// null when the dialog was cancelled.
using DialogDone = std::function<void(std::string answer_json)>;

// The program writes no files of its own, but GTK's file choosers add every
// chosen file to the user's list of recent files. Called once at start-up:
// from then on the program's recent-files manager keeps such additions in
// memory only and never writes the list (which it read at start).
void keep_recent_files_unwritten();

// options: {title, multiple, directory, defaultPath, filters: [{name,
// extensions: ["mp4", ..., or "*"]}]}; unknown or malformed keys are ignored.
void show_open_dialog(GtkWindow* parent, const nlohmann::json& options, DialogDone done);
// options: {title, defaultPath, filters}. The chooser asks before it
// replaces an existing file.
void show_save_dialog(GtkWindow* parent, const nlohmann::json& options, DialogDone done);

}  // namespace zelvo::shell
