#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "transfer/file_upload.h"

// The progress of an upload as the user sees it: a bar redrawn in place on a terminal, plain
// lines at each tenth otherwise.
namespace cli {

// "512 bytes", "3.0 KiB", "1.5 MiB", "1.0 GiB": one decimal from KiB on.
std::string size_text(std::int64_t bytes);

// "0:07", "12:05", "1:02:03"; "--:--" when it cannot be told.
std::string duration_text(double seconds);

// "[=====>    ]  50%  512.0 MiB / 1.0 GiB  100.0 MiB/s  0:05 left", the bar `width` characters
// wide; `sent` bytes of `done` went in `seconds` in this run (the rest came from an earlier one).
std::string progress_bar(std::int64_t done, std::int64_t total, std::int64_t sent, double seconds,
                         int width);

// "FILE -> NODE KEY: 3 parts, 12.0 MiB in 1.5 s, 8.0 MiB/s", and ", N parts sent by the
// interrupted upload" when it went on from one, and ", N exchanges sent again" after retries.
std::string file_summary(const std::string &path, const std::string &node, const std::string &key,
                         const transfer::FileReport &report);

// `line` cut to fit in `columns` terminal cells with one to spare (a line that fills the last
// column wraps on some terminals); bytes of one UTF-8 letter stay together.
std::string fit_line(const std::string &line, int columns);

// The files of one folder: how many went, were left out and failed, and the bytes sent.
struct FileTally {
    long long done = 0;
    long long skipped = 0;
    long long failed = 0;
    std::int64_t bytes_sent = 0;
};

// "DIR -> NODE PREFIX/: 7 files done, 2 skipped, 1 failed, 4.0 MiB sent".
std::string folder_summary(const std::string &dir, const std::string &node,
                           const std::string &prefix, const FileTally &tally);

// The progress of one file on standard error, as curl and wget show theirs.
class PrintedProgress : public transfer::UploadProgress {
  public:
    // On a terminal (`terminal`), one line redrawn in place within `columns()` cells; otherwise a
    // plain line at each tenth. `quiet`: neither progress nor notes.
    PrintedProgress(std::FILE *err, bool terminal, bool quiet, std::string name);

    void started(std::int64_t total, std::int64_t already) override;
    void advanced(std::int64_t done) override;
    void ended() override;
    void checking(std::int64_t done, std::int64_t total) override;
    void note(const std::string &text) override;

  private:
    // The terminal's width now, which may change while the upload runs.
    int columns() const;
    void redraw(const std::string &line);

    std::FILE *err_;
    bool terminal_;
    bool quiet_;
    std::string name_;
    std::int64_t total_ = 0;
    std::int64_t already_ = 0;
    int tenths_shown_ = -1;
    bool line_shown_ = false;
    double started_at_ = 0;
};

}  // namespace cli
