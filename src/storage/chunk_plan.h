#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// How a file of `size` bytes is cut into chunks of `chunk_size` bytes, numbered from 1: every
// chunk but the last is full, the last holds the rest; an empty file has no chunks.
namespace chunk_plan {

// The size of every part but the last, in the window's uploads and the command line's alike.
inline constexpr std::int64_t kChunkSize = std::int64_t{4} << 20;

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;  // one past the last byte
};

std::int64_t chunk_count(std::int64_t size, std::int64_t chunk_size);

// Chunk n, for n from 1 to chunk_count(size, chunk_size).
ByteRange chunk_range(std::int64_t n, std::int64_t size, std::int64_t chunk_size);

// "c_" n name: the base name of chunk n's staging file, and the file name its part carries.
std::string staging_name(std::int64_t n, std::string_view name);

// "./c_" n name: where chunk n waits in the working directory while it is sent.
std::string staging_path(std::int64_t n, std::string_view name);

}  // namespace chunk_plan
