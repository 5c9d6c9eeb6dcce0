#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace wendrake::service {

// The reply to a listing, {"links":[{"key":"..."},...]}, byte for byte the JSON dump of the
// whole document, made a piece at a time from the records, so that neither the keys nor their
// JSON are ever held whole.
class ListingPieces {
  public:
    // A piece ends after the key that takes it to this size; one key's JSON is at most six
    // times its 1024 bytes (control bytes are written as \u00XX).
    static constexpr std::size_t piece_bytes = 64 << 10;

    // Hands `take` the keys numbered after `after`, in order, until it answers false or the keys
    // run out; returns the number of the last key handed over, `after` when there was none.
    using Take = std::function<bool(const std::string &key)>;
    using Keys = std::function<std::int64_t(std::int64_t after, const Take &take)>;

    explicit ListingPieces(Keys keys) : keys_(std::move(keys)) {}

    // The next piece; empty once the reply is whole.
    std::string next();

  private:
    Keys keys_;
    std::int64_t after_ = std::numeric_limits<std::int64_t>::min();
    bool started_ = false;
    bool any_key_ = false;
    bool done_ = false;
};

}  // namespace wendrake::service
