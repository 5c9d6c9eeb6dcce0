#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace wendrake::service {

// Where a connection stands, for deciding which one makes room for a newcomer.
enum class ConnectionPhase {
    silent,     // connected, and nothing received yet
    handshake,  // TLS being set up
    waiting,    // set up, with no request in progress: idle, or its header still coming
    unchecked,  // a body still coming that no check has vouched for (a login's, say)
    busy,       // a request is being served
};

struct ConnectionView {
    ConnectionPhase phase;
    // Since when it has been in that phase.
    std::chrono::steady_clock::time_point since;
    // Whether it comes from the newcomer's address.
    bool same_address;
};

struct AdmissionLimits {
    std::size_t max_connections;
    std::size_t max_handshakes;
    std::size_t max_handshakes_per_address;
};

// Whom a newcomer displaces: `open` are the listener's connections. A newcomer is never refused
// while somebody else can make room, since whoever fills the listener could otherwise shut
// everyone out; room is made at the cost of whoever holds the most for the least:
// - past an address's share of handshakes, that address's oldest handshake goes;
// - past the handshake budget, the oldest handshake goes;
// - at the cap, the oldest silent connection, else the oldest unchecked body, else the oldest
//   handshake, else the connection that has waited longest.
// Silent connections count against the cap alone and go first there: a client's handshake has
// sent its first bytes, so a flood of connections that say nothing cannot crowd out a handshake
// under way, and a client slow to send its first bytes (its process waiting for a processor) keeps
// its place until the whole cap has turned over, not only an address's share of handshakes, which
// on loopback is everybody's. Unchecked bodies go next:
// a real client sends a short body at once, so a body still coming that nothing vouched for is
// most likely a stranger holding a place.
// Only when every connection at the cap is busy is the newcomer refused (`admit` false).
struct Admission {
    bool admit = true;
    std::optional<std::size_t> drop;
};
Admission admit_connection(const std::vector<ConnectionView> &open, const AdmissionLimits &limits);

// A budget of `per_second` events a second that may gather up to `burst` while unused.
class RateBudget {
  public:
    using Clock = std::chrono::steady_clock;

    RateBudget(double per_second, double burst, Clock::time_point now)
        : per_second_(per_second), burst_(burst), available_(burst), updated_(now) {}

    // Takes one event from the budget at `now`; false when it is spent.
    bool take(Clock::time_point now);

  private:
    const double per_second_;
    const double burst_;
    double available_;
    Clock::time_point updated_;
};

}  // namespace wendrake::service
