/*
 * Decides which open connection gives way to a new one, and meters events with a budget that
 * refills over time. admit_connection works only on the snapshot it is given and returns an index
 * into it, so the caller does the closing. RateBudget carries its balance and last update from
 * call to call.
 */
#include "service/http/admission.h"

#include <algorithm>

namespace wendrake::service {
namespace {

// The index of the oldest connection in `phase` that `eligible` accepts.
template <typename Eligible>
std::optional<std::size_t> oldest(const std::vector<ConnectionView> &open, ConnectionPhase phase,
                                  Eligible eligible) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (open[i].phase == phase && eligible(open[i]) &&
            (!found || open[i].since < open[*found].since)) {
            // Equal times keep the lower index.
            found = i;
        }
    }
    return found;
}

}  // namespace

Admission admit_connection(const std::vector<ConnectionView> &open, const AdmissionLimits &limits) {
    const auto any = [](const ConnectionView &) { return true; };
    const auto same_address = [](const ConnectionView &view) { return view.same_address; };
    std::size_t handshakes = 0;
    std::size_t own_handshakes = 0;
    for (const auto &view : open) {
        const bool in_handshake = view.phase == ConnectionPhase::handshake;
        handshakes += in_handshake;
        own_handshakes += in_handshake && view.same_address;
    }
    // Reaching the limit is enough, since the newcomer would add one more.
    if (own_handshakes >= limits.max_handshakes_per_address) {
        return {true, oldest(open, ConnectionPhase::handshake, same_address)};
    }
    if (handshakes >= limits.max_handshakes) {
        return {true, oldest(open, ConnectionPhase::handshake, any)};
    }
    if (open.size() < limits.max_connections) {
        return {};
    }
    auto drop = oldest(open, ConnectionPhase::silent, any);
    if (!drop) {
        drop = oldest(open, ConnectionPhase::unchecked, any);
    }
    if (!drop) {
        drop = oldest(open, ConnectionPhase::handshake, any);
    }
    if (!drop) {
        drop = oldest(open, ConnectionPhase::waiting, any);
    }
    // Empty only when the phases tried above have no connection, leaving busy ones.
    return {drop.has_value(), drop};
}

bool RateBudget::take(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - updated_).count();
    // An earlier `now` must not move this back, or the same time would be credited twice.
    updated_ = std::max(updated_, now);
    available_ = std::min(burst_, available_ + std::max(0.0, seconds) * per_second_);
    // The fraction is kept: at 2 a second, an empty budget holds 0.5 after 0.25 s and allows an
    // event after 0.5 s.
    if (available_ < 1) {
        return false;
    }
    available_ -= 1;
    return true;
}

}  // namespace wendrake::service
