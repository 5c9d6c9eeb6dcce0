#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace wendrake::service {

// MD5 over bytes that arrive in pieces; the digest is the etag the nodes give for a part.
class Md5 {
  public:
    Md5();
    void update(const char *data, std::size_t size);
    // The digest as 32 lower-case hex digits; ends the computation.
    std::string hex_digest();

  private:
    struct Free {
        void operator()(EVP_MD_CTX *context) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace wendrake::service
