/*
 * Wraps OpenSSL's EVP digest calls and turns each failure into an exception; the unique_ptr frees
 * the context, also when the constructor throws.
 */
#include "service/base/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "service/base/text.h"

namespace wendrake::service {

void Md5::Free::operator()(EVP_MD_CTX *context) const {
    EVP_MD_CTX_free(context);
}

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available");
    }
}

void Md5::update(const char *data, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
        throw std::runtime_error("MD5 update failed");
    }
}

std::string Md5::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalising ends the context, which is not initialised again here, so an object gives one
    // digest. MD5 sets size to 16, hence 32 hex digits.
    if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) {
        throw std::runtime_error("MD5 final failed");
    }
    return to_hex(digest, size);
}

}  // namespace wendrake::service
