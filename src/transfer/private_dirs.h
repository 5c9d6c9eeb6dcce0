#pragma once

#include <functional>
#include <optional>
#include <string>

// The folders of the client's own files (the upload journals, the command line's session), made
// for the user alone (mode 0700), and the files in them that must survive a crash: written whole
// to a new file, synced, then renamed into place.
namespace transfer {

using Environment = std::function<const char *(const char *)>;

// $XDG_STATE_HOME/wendrake, or ~/.local/state/wendrake: the upload journals.
std::optional<std::string> state_dir(const Environment &environment, std::string &error);

// Makes `dir` and its missing parents; `dir` itself with mode 0700. Refuses a folder that is not
// the user's alone (a link, another owner, access for group or others).
bool make_private_dir(const std::string &dir, std::string &error);

// Writes `text` to `path` (mode 0600) through a new file beside it, synced with its folder.
bool replace_file(const std::string &path, const std::string &text, std::string &error);

// Removes `path` and syncs its folder; a file that is not there counts as removed.
bool remove_synced(const std::string &path, std::string &error);

// Syncs the folder that holds `path`, so that a name made or removed in it lasts.
bool sync_parent(const std::string &path, std::string &error);

}  // namespace transfer
