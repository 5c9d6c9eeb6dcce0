#pragma once

#include <array>
#include <string>
#include <string_view>

// The MD5 of one part's bytes, taken once when the part is read and used three times: as the
// request's Content-MD5 (so that the node can refuse a part damaged on the way), against the etag
// the node answers with, and in the journal (so that a resumed upload knows the file unchanged).
namespace transfer {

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

}  // namespace transfer
