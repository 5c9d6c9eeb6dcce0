/*
 * Measures time and memory for the benchmark drivers, prints their figures and prepares Qt for
 * unattended runs. Drivers subtract readings taken before and after a step. A peak describes one
 * step only if reset_peak_resident() ran just before it. default_to_offscreen_platform() must
 * precede the QApplication constructor, which picks the platform.
 */
#include "bench_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace bench {

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double thread_cpu_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: {4, 1,
// 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        throw std::invalid_argument("no values to take the median of");
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

namespace {

// A "Name: N kB" field of /proc/self/status, in KiB.
long status_kib(const std::string &name) {
    std::ifstream status("/proc/self/status");
    std::string field;
    // Tokens split at whitespace, so the name must include its colon, and the number is the next
    // token.
    while (status >> field) {
        if (field == name) {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    throw std::runtime_error("no " + name + " in /proc/self/status");
}

}  // namespace

long peak_resident_kib() {
    return status_kib("VmHWM:");
}

long resident_kib() {
    return status_kib("VmRSS:");
}

void reset_peak_resident() {
    // The temporary stream closes at the end of this statement, so the write is flushed before the
    // caller measures.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void result(const std::string &key, double value) {
    std::fprintf(stderr, "result %s %.6f\n", key.c_str(), value);
    std::fflush(stderr);
}

void default_to_offscreen_platform() {
    // A variable that is set but empty counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

BoxDismisser::BoxDismisser() {
    connect(&timer_, &QTimer::timeout, this, &BoxDismisser::dismiss);
    timer_.start(1);
}

void BoxDismisser::dismiss() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box != nullptr && box->isVisible() && !box->buttons().isEmpty()) {
            box->buttons().first()->click();
            // One box per tick: the click may run code that deletes widgets still in this list.
            return;
        }
    }
}

void show_file_tree(QTreeWidget &tree) {
    tree.setColumnCount(1);
    tree.setHeaderLabels({QStringLiteral("Files")});
    tree.show();
}

}  // namespace bench
