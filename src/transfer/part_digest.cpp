/*
 * Computes a part's MD5 through OpenSSL and writes the same 16 bytes as hex or as a base64 header.
 */
#include "transfer/part_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/hex.h"

namespace transfer {

// Throws when the digest fails or is not 16 bytes long, so no half-filled digest gets out.
PartDigest PartDigest::of(std::string_view bytes) {
    PartDigest digest;
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.bytes_.data(), &size, EVP_md5(), nullptr) !=
            1 ||
        size != digest.bytes_.size()) {
        throw std::runtime_error("MD5 is not available");
    }
    return digest;
}

std::string PartDigest::hex() const {
    return hex_encode(bytes_.data(), bytes_.size());
}

std::string PartDigest::content_md5_header() const {
    // 16 bytes take 24 characters of base64, and EVP_EncodeBlock adds a terminating zero.
    unsigned char text[25] = {};
    // The returned length, 24, leaves out the terminating zero.
    const int length = EVP_EncodeBlock(text, bytes_.data(), static_cast<int>(bytes_.size()));
    return "Content-MD5: " +
           std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(length));
}

}  // namespace transfer
