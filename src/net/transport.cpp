#include "net/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

class SetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

template <typename Value>
void set_option(CURL *handle, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw SetupError(std::string("could not set up the request: ") + curl_easy_strerror(code));
    }
}

struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void append(const std::string &header) {
        curl_slist *grown = curl_slist_append(list, header.c_str());
        if (grown == nullptr) {
            throw SetupError("could not set up the request: out of memory");
        }
        list = grown;
    }
};

struct MimeDeleter {
    void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};

// Streams the caller's bytes into the part without copying them.
struct PartSource {
    std::string_view data;
    std::size_t offset = 0;

    static size_t read(char *buffer, size_t size, size_t count, void *arg) {
        auto *self = static_cast<PartSource *>(arg);
        const std::size_t n = std::min(size * count, self->data.size() - self->offset);
        std::memcpy(buffer, self->data.data() + self->offset, n);
        self->offset += n;
        return n;
    }
    static int seek(void *arg, curl_off_t offset, int origin) {
        auto *self = static_cast<PartSource *>(arg);
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::size_t>(offset) > self->data.size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        self->offset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// Remembers when bytes last moved in either direction and stops the transfer once nothing has
// moved for longer than the limit.
struct IdleWatch {
    std::chrono::milliseconds limit{0};
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    Clock::time_point last_move = Clock::now();
    bool expired = false;

    static int progress(void *arg, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
        (void)dltotal;
        (void)ultotal;
        auto *self = static_cast<IdleWatch *>(arg);
        const Clock::time_point now = Clock::now();
        if (dlnow != self->last_down || ulnow != self->last_up) {
            self->last_down = dlnow;
            self->last_up = ulnow;
            self->last_move = now;
            return 0;
        }
        if (now - self->last_move > self->limit) {
            self->expired = true;
            return 1;
        }
        return 0;
    }
};

size_t append_body(char *data, size_t size, size_t count, void *arg) {
    static_cast<std::string *>(arg)->append(data, size * count);
    return size * count;
}

std::string describe(CURLcode code, const char *detail) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') {
        text += ": ";
        text += detail;
    }
    return text;
}

}  // namespace

Transport::Transport(std::string ca_file)
    : handle_(curl_easy_init()), ca_file_(std::move(ca_file)) {
    if (handle_ == nullptr) {
        throw std::runtime_error("libcurl could not create a handle");
    }
}

Transport::~Transport() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(handle_);
    }
}

Transport::Transport(Transport &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), ca_file_(std::move(other.ca_file_)) {}

Transport &Transport::operator=(Transport &&other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            curl_easy_cleanup(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
        ca_file_ = std::move(other.ca_file_);
    }
    return *this;
}

Outcome Transport::perform(const Request &request) {
    // A reset keeps the live connections and the TLS session cache, and drops every option of
    // the previous exchange.
    curl_easy_reset(handle_);
    char error_detail[CURL_ERROR_SIZE] = {};
    Reply reply;
    HeaderList headers;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    PartSource part_source;
    IdleWatch idle_watch;
    try {
        set_option(handle_, CURLOPT_URL, request.url.c_str());
        set_option(handle_, CURLOPT_PROTOCOLS_STR, "https");
        set_option(handle_, CURLOPT_NOSIGNAL, 1L);
        set_option(handle_, CURLOPT_ERRORBUFFER, error_detail);
        set_option(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
        set_option(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_file_.empty()) {
            set_option(handle_, CURLOPT_CAINFO, ca_file_.c_str());
            set_option(handle_, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
        }
        set_option(handle_, CURLOPT_WRITEFUNCTION, &append_body);
        set_option(handle_, CURLOPT_WRITEDATA, &reply.body);

        for (const std::string &header : request.headers) {
            // A value from a peer (a token) must not add header lines of its own.
            if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                throw SetupError("could not set up the request: a header holds a line break");
            }
            headers.append(header);
        }
        switch (request.method) {
            case Method::Get:
                set_option(handle_, CURLOPT_HTTPGET, 1L);
                break;
            case Method::Post:
                set_option(handle_, CURLOPT_POST, 1L);
                set_option(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size()));
                set_option(handle_, CURLOPT_POSTFIELDS, request.body.data());
                break;
            case Method::Put:
                set_option(handle_, CURLOPT_CUSTOMREQUEST, "PUT");
                break;
        }
        if (request.form_file) {
            mime.reset(curl_mime_init(handle_));
            curl_mimepart *part = mime ? curl_mime_addpart(mime.get()) : nullptr;
            part_source.data = request.form_file->data;
            if (part == nullptr || curl_mime_name(part, "") != CURLE_OK ||
                curl_mime_filename(part, request.form_file->filename.c_str()) != CURLE_OK ||
                curl_mime_type(part, request.form_file->content_type.c_str()) != CURLE_OK ||
                curl_mime_data_cb(part, static_cast<curl_off_t>(part_source.data.size()),
                                  &PartSource::read, &PartSource::seek, nullptr,
                                  &part_source) != CURLE_OK) {
                throw SetupError("could not set up the request: multipart body");
            }
            set_option(handle_, CURLOPT_MIMEPOST, mime.get());
            // A part goes out at once instead of after a 100-continue round trip.
            headers.append("Expect:");
        }
        set_option(handle_, CURLOPT_HTTPHEADER, headers.list);

        if (request.limit.connect.count() > 0) {
            set_option(handle_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.limit.connect.count()));
        }
        if (request.limit.idle.count() > 0) {
            idle_watch.limit = request.limit.idle;
            set_option(handle_, CURLOPT_XFERINFOFUNCTION, &IdleWatch::progress);
            set_option(handle_, CURLOPT_XFERINFODATA, &idle_watch);
            set_option(handle_, CURLOPT_NOPROGRESS, 0L);
        }
    } catch (const SetupError &error) {
        curl_easy_reset(handle_);
        return Outcome{std::nullopt, error.what()};
    }

    const CURLcode code = curl_easy_perform(handle_);
    Outcome outcome;
    if (code != CURLE_OK) {
        outcome.failure = idle_watch.expired ? "no data moved for " +
                                                   std::to_string(idle_watch.limit.count()) + " ms"
                                             : describe(code, error_detail);
    } else if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status) != CURLE_OK) {
        outcome.failure = "no status in the reply";
    } else {
        char *content_type = nullptr;
        if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
            content_type != nullptr) {
            reply.content_type = content_type;
        }
        outcome.reply = std::move(reply);
    }
    // The options point at buffers of this call; none may outlive it.
    curl_easy_reset(handle_);
    return outcome;
}

}  // namespace net
