/*
 * Takes the MD5 of a part's bytes, writes it as hex digits or as a base64 header line, and checks
 * it against an etag. PartDigest::of fills the digest; hex and content_md5_header only read it, so
 * they can be called in either order and repeatedly.
 */
#include "cli/part_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace cli {
namespace {

bool is_hex_digest(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

}  // namespace

PartDigest PartDigest::of(std::string_view bytes) {
    PartDigest digest;
    unsigned int size = 0;
    // EVP_Digest gives 1 on success; it fails where the OpenSSL set-up refuses MD5, as a FIPS one
    // may.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.bytes_.data(), &size, EVP_md5(), nullptr) !=
            1 ||
        size != digest.bytes_.size()) {
        throw std::runtime_error("MD5 is not available");
    }
    return digest;
}

std::string PartDigest::hex() const {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes_.size() * 2);
    for (const unsigned char byte : bytes_) {
        // The high four bits come first: byte 0xA7 gives "a7".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string PartDigest::content_md5_header() const {
    // 16 bytes take 24 characters of base64, and EVP_EncodeBlock adds a terminating zero.
    unsigned char text[25] = {};
    const int length = EVP_EncodeBlock(text, bytes_.data(), static_cast<int>(bytes_.size()));
    return "Content-MD5: " +
           std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(length));
}

bool etag_contradicts(const Json &etag, std::string_view hex) {
    if (!etag.is_string()) {
        return false;
    }
    std::string_view text = etag.get_ref<const std::string &>();
    // 34 is 32 digits and two quotes. A weak etag such as W/"..." keeps its prefix and so counts
    // as opaque below.
    if (text.size() == 34 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, 32);
    }
    if (!is_hex_digest(text)) {
        return false;
    }
    // Letter case is ignored. Lengths are compared too, so a `hex` that is not 32 characters long
    // counts as a contradiction.
    return !std::equal(text.begin(), text.end(), hex.begin(), hex.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

}  // namespace cli
