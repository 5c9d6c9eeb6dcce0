#pragma once

#include <QObject>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <string>
#include <vector>

// What the benchmark drivers share. A driver writes its figures as "result <key> <value>" lines
// on standard error, since standard output carries the client's own diagnostic lines.
namespace bench {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start);

// The processor time this thread has used, in milliseconds: a cost that other processes on the
// machine do not inflate, as they do wall time.
double thread_cpu_milliseconds();

double median(std::vector<double> values);

// The peak resident set of this process (VmHWM), in KiB.
long peak_resident_kib();
// The resident set now (VmRSS), in KiB.
long resident_kib();
// Starts the peak over from the resident set now.
void reset_peak_resident();

void result(const std::string &key, double value);

// The drivers run the client's windows without a display unless a platform is chosen.
void default_to_offscreen_platform();

// A shown tree widget with the main window's one column and header, for the tree drivers.
void show_file_tree(QTreeWidget &tree);

// Dismisses every information box that shows, the way the user's OK would, so that an upload
// runs unattended. The check runs every millisecond, also inside the boxes' own event loops.
class BoxDismisser : public QObject {
  public:
    BoxDismisser();

  private:
    void dismiss();
    QTimer timer_;
};

}  // namespace bench
