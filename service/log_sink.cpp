/*
 * Writes log lines to stderr under one static mutex, so all sinks made here take turns, line by
 * line.
 */
#include "service/log_sink.h"

#include <cstdio>
#include <mutex>

namespace wendrake::service {

LogSink stderr_log() {
    return [](const std::string &line) {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

}  // namespace wendrake::service
