#pragma once

#include <string_view>

// An open file descriptor, closed when it goes.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor &&other) noexcept;
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Closes it now, so that a late write error shows: false, with errno set, when close fails.
    bool close();
    // Hands the descriptor to what closes it from now on (a stream made with fdopen, say).
    int release();

  private:
    int fd_ = -1;
};

// Writes all of `bytes`, going on after a signal; false, with errno set, when it cannot.
bool write_all(int fd, std::string_view bytes);
