#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/tls_peer.h"

namespace cli_testing {

// A storage node on 127.0.0.2 kept in memory, with the loopback HTTPS peer of the tests: it
// opens uploads, keeps parts, joins them on completion and lists the keys, any key, "/" or not.
// It can damage a part on its way in, answer etags that are no MD5, or hold a part back.
class FakeNode {
  public:
    FakeNode();

    // The etag of a part: the MD5 of what arrived, in hex, or an opaque text of the peer's own.
    enum class Etags { md5, opaque };
    void answer_etags(Etags etags);
    // The first time part `number` of an object whose key ends in `key_end` arrives, one byte of
    // it is flipped before it is kept, as a faulty link or disk would do.
    void damage_once(const std::string &key_end, long long number);
    // Every part of an object whose key ends in `key_end` waits until release() before its reply.
    void hold(const std::string &key_end);
    void release();
    // Whether a part of a held object has arrived.
    bool holding() const;

    std::uint16_t port() const { return peer_.port(); }
    // The objects completed so far, by key.
    std::map<std::string, std::string> objects() const;
    // How many times part `number` of `key` arrived.
    int arrivals(const std::string &key, long long number) const;
    // The Content-MD5 header of every part that arrived, in order.
    std::vector<std::string> content_md5s() const;
    // Seconds from the first upload's opening to the last part's arrival, whole.
    double sending_seconds() const;

  private:
    testing_support::PeerReply answer(const testing_support::ReceivedRequest &request);

    mutable std::mutex mutex_;
    Etags etags_ = Etags::md5;
    std::set<std::pair<std::string, long long>> to_damage_;
    std::string held_;
    std::atomic<bool> holding_{false};
    std::atomic<bool> released_{false};
    std::map<std::string, std::string> upload_keys_;  // upload id -> key
    std::map<std::pair<std::string, long long>, std::pair<std::string, std::string>> parts_;
    std::map<std::pair<std::string, long long>, int> arrivals_;
    std::map<std::string, std::string> objects_;
    std::vector<std::string> content_md5s_;
    std::chrono::steady_clock::time_point first_opened_;
    std::chrono::steady_clock::time_point last_part_;
    testing_support::TlsPeer peer_{"127.0.0.2", 0};
};

}  // namespace cli_testing
