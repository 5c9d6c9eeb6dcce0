#pragma once

#include <string.h>

#include <string>

// Overwrites a secret's bytes before its memory is given back.
inline void wipe(std::string &secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// A text that is wiped when it goes out of scope.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() { wipe(text_); }

    const std::string &str() const { return text_; }
    std::string &str() { return text_; }

  private:
    std::string text_;
};
