#pragma once

#include <optional>
#include <string>

namespace cli {

// The password, read without echo from the terminal (/dev/tty), or as one line from standard
// input (`from_stdin`); nothing, with the reason in `error`, when there is none to read. While
// the terminal hides what is typed, it is put back as it was whenever the program stops or ends
// on a signal, and hidden again when it goes on.
std::optional<std::string> read_password(bool from_stdin, std::string &error);

}  // namespace cli
