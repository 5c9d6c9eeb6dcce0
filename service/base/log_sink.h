#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wendrake::service {

// Receives one finished log line, without its newline. Lines never carry headers, bodies,
// tokens, passwords or bcrypt texts; callers build them from request lines and statuses only.
using LogSink = std::function<void(const std::string &line)>;

// Lines on their way to a writer that may stall. Adding never waits: beyond `capacity_bytes`
// a line is dropped and counted, and the next take tells how many went.
class LogQueue {
  public:
    explicit LogQueue(std::size_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}

    void push(std::string line);
    // The lines queued, waiting up to `wait` for the first one; the first of them is a note of
    // the lines dropped since the last take, if any were.
    std::vector<std::string> take(std::chrono::milliseconds wait);
    // Wakes a waiting take; lines pushed afterwards are still queued.
    void close();
    bool closed() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    const std::size_t capacity_bytes_;
    std::size_t dropped_ = 0;
    bool closed_ = false;
};

// Writes log lines to a file descriptor from a thread of its own, so that no request waits on
// the log: when nobody reads the descriptor (a full pipe), lines are dropped, not waited for.
class LogWriter {
  public:
    static constexpr std::size_t capacity_bytes = 1 << 20;
    // What the queue still holds at the end is written for at most this long.
    static constexpr std::chrono::seconds final_wait{1};

    explicit LogWriter(int fd);
    // Writes what is queued, unless the descriptor stays stalled for final_wait.
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // Queues lines for this writer; it must outlive every copy.
    LogSink sink();

  private:
    void run();
    // Writes `text` whole, or gives up when the descriptor fails, or stays stalled once the
    // writer is closing.
    void write_all(const std::string &text);

    const int fd_;
    LogQueue queue_{capacity_bytes};
    // Set by the writer's thread once it sees the queue closed.
    std::optional<std::chrono::steady_clock::time_point> give_up_;
    std::thread thread_;
};

}  // namespace wendrake::service
