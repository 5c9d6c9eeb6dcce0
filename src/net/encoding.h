#pragma once

#include <string>
#include <string_view>

// Percent-encoding of the bytes of a text: ASCII letters, digits and "-", ".", "_", "~" stand for
// themselves, every other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes);

// The same for a value of a form body, except that a blank becomes "+".
std::string form_encode(std::string_view bytes);
