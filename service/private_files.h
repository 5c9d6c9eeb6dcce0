#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendrake::service {

// Creates `dir` and its missing parents; a folder made here gets mode 0700.
void ensure_private_dir(const std::filesystem::path &dir);

// Replaces `file` by `content` through a temporary file in the same folder and a rename, so a
// reader sees either the old or the new content, never a part. The file gets `mode`.
void write_file_atomic(const std::filesystem::path &file, std::string_view content, mode_t mode);

std::string read_file(const std::filesystem::path &file);

// Writes all `size` bytes to `fd`; false with errno set when the system refuses.
bool write_all(int fd, const char *data, std::size_t size);

}  // namespace wendrake::service
