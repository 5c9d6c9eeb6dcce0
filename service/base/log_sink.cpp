/*
 * Passes lines from the threads that log to one writing thread. The sink pushes into a bounded
 * queue; run takes whatever has gathered, joins it into one text and writes it in pieces. Closing
 * the queue starts the end: run makes one more take and write, and the destructor waits for that.
 */
#include "service/base/log_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace wendrake::service {

void LogQueue::push(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts the text without newlines; a line larger than the whole capacity is dropped even
        // when the queue is empty.
        if (bytes_ + line.size() > capacity_bytes_) {
            ++dropped_;
            return;
        }
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
}

std::vector<std::string> LogQueue::take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !lines_.empty() || dropped_ > 0 || closed_; });
    std::vector<std::string> taken;
    if (dropped_ > 0) {
        taken.push_back("log: " + std::to_string(dropped_) +
                        " lines dropped while the log could not be written");
        dropped_ = 0;
    }
    taken.insert(taken.end(), std::make_move_iterator(lines_.begin()),
                 std::make_move_iterator(lines_.end()));
    lines_.clear();
    bytes_ = 0;
    return taken;
}

void LogQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool LogQueue::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// The thread may enter run() at once, so thread_ has to stay the last member: queue_ and give_up_
// are then built before it starts.
LogWriter::LogWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
    // Must come before the join, since run ends only after it has seen the queue closed.
    queue_.close();
    thread_.join();
}

LogSink LogWriter::sink() {
    return [this](const std::string &line) { queue_.push(line); };
}

void LogWriter::run() {
    // The last take after close() holds whatever came until then.
    for (bool last = false; !last;) {
        // Read before the take: read after it, a line pushed between the take and close() would
        // never be written.
        last = queue_.closed();
        std::string text;
        for (const auto &line : queue_.take(std::chrono::milliseconds(200))) {
            text += line;
            text += '\n';
        }
        write_all(text);
    }
}

void LogWriter::write_all(const std::string &text) {
    for (std::size_t at = 0; at < text.size();) {
        // Waiting for room in pieces of PIPE_BUF keeps each write from blocking on a full pipe,
        // so a stalled reader cannot hold the writer past the end.
        pollfd room{fd_, POLLOUT, 0};
        // The timeout brings the loop back every 100 ms on a stalled descriptor, so that it
        // notices the closing.
        const int polled = ::poll(&room, 1, 100);
        if (polled < 0 && errno != EINTR) {
            return;
        }
        if (polled <= 0) {
            const auto now = std::chrono::steady_clock::now();
            // Set once, at the first stalled poll after closing, and not renewed, so a later call
            // for the last batch shares the same deadline.
            if (queue_.closed() && !give_up_) {
                give_up_ = now + final_wait;
            }
            if (give_up_ && now > *give_up_) {
                return;
            }
            continue;
        }
        if (room.revents & (POLLERR | POLLNVAL)) {
            return;
        }
        const std::size_t size = std::min<std::size_t>(text.size() - at, PIPE_BUF);
        const ssize_t written = ::write(fd_, text.data() + at, size);
        if (written < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
        // After EINTR or EAGAIN the position stays and the same piece is tried again; a short
        // write advances by what was taken.
        at += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
}

}  // namespace wendrake::service
