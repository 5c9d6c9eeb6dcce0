/*
 * Works out chunk counts, byte ranges and staging names from the arguments alone, touching no
 * file.
 */
#include "storage/chunk_plan.h"

#include <algorithm>

namespace chunk_plan {

// chunk_size must not be zero; 10 by 4 gives 2 + 1.
std::int64_t chunk_count(std::int64_t size, std::int64_t chunk_size) {
    return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

// With n 3, size 10 and chunk_size 4, start is 8 and min cuts 12 to 10.
ByteRange chunk_range(std::int64_t n, std::int64_t size, std::int64_t chunk_size) {
    const std::int64_t start = (n - 1) * chunk_size;
    return {start, std::min(size, start + chunk_size)};
}

std::string staging_name(std::int64_t n, std::string_view name) {
    return "c_" + std::to_string(n) + std::string(name);
}

std::string staging_path(std::int64_t n, std::string_view name) {
    return "./" + staging_name(n, name);
}

}  // namespace chunk_plan
