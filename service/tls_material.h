#pragma once

#include <filesystem>
#include <optional>

#include "service/base/log_sink.h"

namespace wendrake::service {

// What the listeners present, and the authority a client must trust to accept it.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
    std::optional<std::filesystem::path> authority;  // none when the certificate came from outside
};

// The certificate authority and server certificate in `dir`, made on first use and reused
// afterwards. The server certificate names localhost, 127.0.0.1, ::1 and the addresses of
// `node_count` nodes; one that no longer covers them, is about to expire or was not issued by
// the authority is made anew, and so is everything when the authority itself is unusable.
TlsFiles ensure_tls_files(const std::filesystem::path &dir, unsigned node_count,
                          const LogSink &log);

}  // namespace wendrake::service
