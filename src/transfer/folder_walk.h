#pragma once

#include <optional>
#include <string>
#include <vector>

// The regular files below a folder, each with the key it is uploaded under.
namespace transfer {

struct FolderFile {
    std::string path;  // the folder as given, "/", and the path below it
    std::string key;   // the key prefix, "/", and the path below the folder
};

struct FolderContent {
    std::vector<FolderFile> files;
    std::vector<std::string> skipped;  // a note for each link and special file left out
    std::vector<std::string> failed;   // a note for each folder below that could not be read
};

// The key prefix of the files below `dir`: `as` when given (without trailing "/"), else the
// folder's own name. Nothing, with the reason in `error`, for a folder without a name of its own
// ("/") and no `as`.
std::optional<std::string> folder_key_prefix(const std::string &dir,
                                             const std::optional<std::string> &as,
                                             std::string &error);

// Every regular file below `dir`, in name order within each folder, its files before its
// folders. Symbolic links are not followed and, like other files that are not regular (FIFOs,
// sockets, devices), left out with a note; a folder below that cannot be read is left out with a
// note in `failed`. The walk keeps its own list of folders still to read, so a deep tree costs
// no stack, and each entry is looked at once. `dir` itself must be a folder (checked by the
// caller).
FolderContent walk_folder(const std::string &dir, const std::string &key_prefix);

}  // namespace transfer
