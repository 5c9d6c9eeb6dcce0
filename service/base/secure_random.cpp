/*
 * Draws bytes from the kernel through getrandom and turns them into hex or into letters and
 * digits. Both generators go through fill_random, which either fills the whole buffer or throws,
 * so no partly filled result gets out.
 */
#include "service/base/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "service/base/text.h"

namespace wendrake::service {

void fill_random(unsigned char *buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the
        // loop.
        const ssize_t got = getrandom(buffer + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("the secure random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string random_hex(std::size_t byte_count) {
    std::vector<unsigned char> bytes(byte_count);
    fill_random(bytes.data(), bytes.size());
    return to_hex(bytes.data(), bytes.size());
}

std::string random_password(std::size_t length) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Bytes at or above the largest multiple of the alphabet size are drawn again, so every
    // character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabet.size();
    std::string password;
    while (password.size() < length) {
        unsigned char byte = 0;
        fill_random(&byte, 1);
        // With 62 characters, 256 % 62 is 8 and limit is 248. Byte 247 gives index 61, the last
        // character; bytes 248 to 255 would give A to H a fifth chance, against four for the
        // others.
        if (byte < limit) {
            password += alphabet[byte % alphabet.size()];
        }
    }
    return password;
}

}  // namespace wendrake::service
