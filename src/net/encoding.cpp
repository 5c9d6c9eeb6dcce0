#include "net/encoding.h"

#include <curl/curl.h>
#include <string.h>

#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// The login form carries the bcrypt text, so libcurl's buffer is cleared before it is freed.
struct WipeAndFree {
    void operator()(char *text) const {
        explicit_bzero(text, strlen(text));
        curl_free(text);
    }
};

}  // namespace

std::string percent_encode(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("text too long to percent-encode");
    }
    // Since libcurl 7.82 the handle argument is ignored.
    std::unique_ptr<char, WipeAndFree> encoded(
        curl_easy_escape(nullptr, bytes.data(), static_cast<int>(bytes.size())));
    if (!encoded) {
        throw std::bad_alloc();
    }
    return encoded.get();
}

std::string form_encode(std::string_view bytes) {
    std::string text = percent_encode(bytes);
    std::size_t out = 0;
    for (std::size_t in = 0; in < text.size(); ++in, ++out) {
        if (text.compare(in, 3, "%20") == 0) {
            text[out] = '+';
            in += 2;
        } else {
            text[out] = text[in];
        }
    }
    explicit_bzero(text.data() + out, text.size() - out);
    text.resize(out);
    return text;
}
