/*
 * Gives a file descriptor a single owner and writes whole buffers to one. Moving, closing and
 * releasing each leave -1 behind, so no descriptor is closed twice.
 */
#include "core/descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

Descriptor::~Descriptor() {
    close();
}

Descriptor::Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it should keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool Descriptor::close() {
    // fd_ becomes -1 before ::close runs, so even after a failed close the destructor does not try
    // that number again. With nothing open the result is true.
    return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0;
}

int Descriptor::release() {
    return std::exchange(fd_, -1);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is set here to keep the promise made to
            // callers.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
