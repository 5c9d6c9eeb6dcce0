#pragma once

#include <cstddef>
#include <string>

namespace wendrake::service {

// Fills `buffer` with `size` bytes from the operating system's secure random source.
void fill_random(unsigned char *buffer, std::size_t size);

// `byte_count` bytes from the operating system's secure random source, as lower-case hex.
std::string random_hex(std::size_t byte_count);

// `length` characters drawn uniformly from letters and digits.
std::string random_password(std::size_t length);

}  // namespace wendrake::service
