/*
 * Turns the figures of an upload into text and prints them while it runs. The free functions build
 * strings and keep no state; PrintedProgress adds the clock, the terminal's width and the output
 * stream. started sets the total, the resumed bytes and the start time that advanced computes
 * with, so it has to come first. On a terminal both advanced and checking go through redraw, which
 * leaves the cursor on the line, and ended moves off it. Elsewhere they print whole lines, and
 * fewer of them.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "cli/tree_text.h"

namespace cli {
namespace {

// Seconds on the steady clock, so a change of the system time does not disturb the rate. Only
// differences between two calls mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string fixed1(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

std::string size_text(std::int64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // Stops at the last unit, so larger sizes stay in TiB. For 1536 bytes the value is 1.5 and the
    // loop does not run: "1.5 KiB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return fixed1(value) + " " + units[unit];
}

std::string duration_text(double seconds) {
    // The upper limit keeps a nearly stalled upload from showing an absurd time, and llround from
    // a value it cannot hold.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e8) {
        return "--:--";
    }
    // Rounded before it is split, so that 59.6 seconds give "1:00" and not "0:60". 3723 seconds
    // give "1:02:03".
    const long long whole = std::llround(seconds);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

std::string progress_bar(std::int64_t done, std::int64_t total, std::int64_t sent, double seconds,
                         int width) {
    // An empty file counts as complete, which also avoids dividing by zero. The clamp keeps
    // `filled` between 0 and `width`, as the string lengths below need.
    const double fraction =
        total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0)
                  : 1.0;
    const int filled = static_cast<int>(fraction * width);
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '=');
    // The arrow takes one of the `width` cells, hence the - 1. With width 10 at 50%: five '=', one
    // '>' and four spaces. A full bar has no arrow, nor has one of width 0.
    if (filled < width) {
        bar += '>';
        bar += std::string(static_cast<std::size_t>(width - filled - 1), ' ');
    }
    bar += "]";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    // The rate counts the bytes of this run alone, since resumed ones would inflate it. With 600
    // of 1000 bytes done, 200 of them sent in 10 seconds, the rate is 20 bytes/s and the 400 left
    // take "0:20".
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    const std::string left =
        rate > 0 ? duration_text(static_cast<double>(total - done) / rate) : duration_text(-1);
    return bar + " " + percent + "  " + size_text(done) + " / " + size_text(total) + "  " +
           size_text(static_cast<std::int64_t>(rate)) + "/s  " + left + " left";
}

std::string file_summary(const std::string &path, const std::string &node, const std::string &key,
                         const transfer::FileReport &report) {
    const double rate =
        report.seconds > 0 ? static_cast<double>(report.bytes_sent) / report.seconds : 0;
    std::string summary = path + " -> " + node + " " + key + ": " +
                          std::to_string(report.parts_sent) + " parts, " +
                          size_text(report.bytes_sent) + " in " + fixed1(report.seconds) + " s, " +
                          size_text(static_cast<std::int64_t>(rate)) + "/s";
    if (report.parts_resumed > 0) {
        summary +=
            ", " + std::to_string(report.parts_resumed) + " parts sent by the interrupted upload";
    }
    if (report.retries > 0) {
        summary += ", " + std::to_string(report.retries) +
                   (report.retries == 1 ? " exchange" : " exchanges") + " sent again";
    }
    return summary;
}

std::string folder_summary(const std::string &dir, const std::string &node,
                           const std::string &prefix, const FileTally &tally) {
    return dir + " -> " + node + " " + prefix + "/: " + std::to_string(tally.done) +
           " files done, " + std::to_string(tally.skipped) + " skipped, " +
           std::to_string(tally.failed) + " failed, " + size_text(tally.bytes_sent) + " sent";
}

std::string fit_line(const std::string &line, int columns) {
    const int room = std::max(columns - 1, 0);
    int cells = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80;
        // Counts the bytes that start a character and cuts before the first one beyond `room`, so
        // a character's continuation bytes are kept or dropped with it. With 5 columns, "abcdef"
        // becomes "abcd".
        if (!continuation && cells++ == room) {
            return line.substr(0, i);
        }
    }
    return line;
}

PrintedProgress::PrintedProgress(std::FILE *err, bool terminal, bool quiet, std::string name)
    : err_(err),
      terminal_(terminal),
      quiet_(quiet),
      name_(terminal ? shown_on_terminal(name) : std::move(name)) {}

int PrintedProgress::columns() const {
    winsize size{};
    // The call fails when the stream is not a terminal, and a terminal that does not know its size
    // reports 0 columns; both fall back to 80.
    if (::ioctl(::fileno(err_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void PrintedProgress::redraw(const std::string &line) {
    // \r and erase to the end of the line: the line is redrawn where it stands.
    std::fprintf(err_, "\r%s\033[K", fit_line(line, columns()).c_str());
    std::fflush(err_);
    line_shown_ = true;
}

void PrintedProgress::started(std::int64_t total, std::int64_t already) {
    total_ = total;
    already_ = already;
    // -1 matches no tenth, so the call to advanced below prints a first line even at 0%.
    tenths_shown_ = -1;
    started_at_ = now();
    advanced(already);
}

void PrintedProgress::advanced(std::int64_t done) {
    if (quiet_) {
        return;
    }
    if (terminal_) {
        // The bar takes what the name and the figures leave, from 10 to 30 cells.
        const std::string figures =
            progress_bar(done, total_, done - already_, now() - started_at_, 0);
        // `figures` was built with a bar of width 0, so its length is that of everything but the
        // bar and the name. The 2 stands for the space after the name and the last column, which
        // fit_line leaves empty. If fewer than 10 cells remain, the bar still takes 10 and redraw
        // cuts the end of the line.
        const int bar = std::clamp(
            columns() - 2 - static_cast<int>(name_.size()) - static_cast<int>(figures.size()), 10,
            30);
        redraw(name_ + " " + progress_bar(done, total_, done - already_, now() - started_at_, bar));
        return;
    }
    // Multiplied before dividing, as the integer division would otherwise give 0 until the end. 37
    // of 100 bytes give tenth 3, printed as 30%; later calls print nothing until tenth 4.
    const int tenths = total_ > 0 ? static_cast<int>(done * 10 / total_) : 10;
    if (tenths == tenths_shown_) {
        return;
    }
    tenths_shown_ = tenths;
    std::fprintf(err_, "%s: %d%% (%s of %s)\n", name_.c_str(), tenths * 10, size_text(done).c_str(),
                 size_text(total_).c_str());
    std::fflush(err_);
}

void PrintedProgress::ended() {
    if (line_shown_) {
        std::fputc('\n', err_);
        std::fflush(err_);
        line_shown_ = false;
    }
}

void PrintedProgress::checking(std::int64_t done, std::int64_t total) {
    if (quiet_) {
        return;
    }
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    const std::string line = name_ +
                             ": checking the parts sent before: " + std::to_string(percent) +
                             "% (" + size_text(done) + " of " + size_text(total) + ")";
    if (terminal_) {
        // Without a terminal the check is announced once, at its start, rather than at each step.
        redraw(line);
    } else if (done == 0) {
        std::fprintf(err_, "%s\n", line.c_str());
        std::fflush(err_);
    }
}

void PrintedProgress::note(const std::string &text) {
    if (quiet_) {
        return;
    }
    // Leaves the progress line first, so the note does not run into it; the next redraw then
    // starts on a fresh line.
    ended();
    std::fprintf(err_, "%s\n", shown_on(text, terminal_).c_str());
    std::fflush(err_);
}

}  // namespace cli
