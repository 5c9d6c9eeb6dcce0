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
// reader sees either the old or the new content, never a part, even after a power cut: the
// content and the folder are synced. The file gets `mode`.
void write_file_atomic(const std::filesystem::path &file, std::string_view content, mode_t mode);

std::string read_file(const std::filesystem::path &file);

// Writes all `size` bytes to `fd`; false with errno set when the system refuses.
bool write_all(int fd, const char *data, std::size_t size);

// Flushes the entries of `dir` (files created, renamed or removed in it) to the disk; false with
// errno set when the system refuses.
bool sync_dir(const std::filesystem::path &dir);

}  // namespace wendrake::service
