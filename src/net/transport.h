#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;

namespace net {

// "Connect within N s, and fail when no byte moves for N s". Zero means no limit.
struct TimeLimit {
    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds idle{0};
};

// The one part of a multipart/form-data body: an empty field name, a file name and bytes that
// the caller keeps alive for the duration of the exchange.
struct FormFilePart {
    std::string filename;
    std::string content_type;
    std::string_view data;
};

enum class Method { Get, Post, Put };

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string_view body;             // POST body, sent as it is (may be empty)
    std::optional<FormFilePart> form_file;
    TimeLimit limit;
};

struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;
};

// The reply, or why there is none; the HTTP status is never mistaken for a transport failure.
struct Outcome {
    std::optional<Reply> reply;
    std::string failure;
};

// Move-only holder of one libcurl easy handle. Consecutive exchanges through the same Transport
// reuse a live connection to the same peer; nothing else is carried between them (no cookies).
// Certificate chain and host name are always verified; with a CA file, its certificates are the
// only trust anchors.
class Transport {
  public:
    explicit Transport(std::string ca_file);
    ~Transport();
    Transport(Transport &&other) noexcept;
    Transport &operator=(Transport &&other) noexcept;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    Outcome perform(const Request &request);

  private:
    CURL *handle_ = nullptr;
    std::string ca_file_;
};

}  // namespace net
