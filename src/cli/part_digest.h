#pragma once

#include <array>
#include <string>
#include <string_view>

#include "net/json.h"

// The MD5 of one part's bytes, taken once when the part is read and used three times: as the
// request's Content-MD5 (so that the node can refuse a part damaged on the way), against the etag
// the node answers with, and in the journal (so that a resumed upload knows the file unchanged).
namespace cli {

class PartDigest {
  public:
    static PartDigest of(std::string_view bytes);

    // 32 lower-case hexadecimal digits.
    std::string hex() const;
    // The header line "Content-MD5: " and the digest in base64, as S3 peers take it.
    std::string content_md5_header() const;

  private:
    std::array<unsigned char, 16> bytes_{};
};

// Whether the node's etag for a part says that it holds other bytes than `hex` (the part's MD5
// in hex): only an etag of 32 hexadecimal digits, quoted or not, is taken as an MD5. Any other
// etag is opaque and contradicts nothing.
bool etag_contradicts(const Json &etag, std::string_view hex);

}  // namespace cli
