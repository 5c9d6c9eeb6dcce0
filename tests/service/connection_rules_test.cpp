// Decisions of the connection layer that need no network: who makes room for a newcomer, the
// login rate, and a log that drops lines instead of waiting for a reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service/base/log_sink.h"
#include "service/http/admission.h"

namespace {

using namespace wendrake::service;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// An arbitrary fixed origin: the admission and rate tests make up their times from it and never
// have to sleep.
const Clock::time_point t0{};

// A lower second means an older connection. same_address marks one that shares the newcomer's
// address.
ConnectionView at(ConnectionPhase phase, int second, bool same_address = false) {
    return {phase, t0 + seconds(second), same_address};
}

struct AdmissionCase {
    const char *name;
    std::vector<ConnectionView> open;
    // Its drop is an index into open, and {} there means that nobody has to go.
    Admission expected;
};

class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionTest, ChoosesWhomTheNewcomerDisplaces) {
    // Small limits: 4 connections, 3 handshakes, 2 handshakes from one address.
    const Admission admission = admit_connection(GetParam().open, {4, 3, 2});
    EXPECT_EQ(admission.admit, GetParam().expected.admit);
    EXPECT_EQ(admission.drop, GetParam().expected.drop);
}

constexpr auto silent = ConnectionPhase::silent;
constexpr auto handshake = ConnectionPhase::handshake;
constexpr auto waiting = ConnectionPhase::waiting;
constexpr auto unchecked = ConnectionPhase::unchecked;
constexpr auto busy = ConnectionPhase::busy;

// At the cap of 4 the order of sacrifice is silent, unchecked, handshake, waiting; busy
// connections are never cut, so four of them turn the newcomer away. Within a phase the oldest
// goes: in the second row the handshakes date from 5 and 4, so index 3 is dropped although the
// waiting connection is older. Below the cap, a full handshake budget or address share still costs
// a handshake. For the share it must be one from the newcomer's address, so index 2 goes and the
// older index 0 stays.
INSTANTIATE_TEST_SUITE_P(
    Rows, AdmissionTest,
    ::testing::Values(
        AdmissionCase{"room_left", {at(busy, 1), at(waiting, 2), at(handshake, 3)}, {true, {}}},
        AdmissionCase{"at_the_cap_the_oldest_handshake_goes_before_any_idle_one",
                      {at(waiting, 1), at(handshake, 5), at(busy, 0), at(handshake, 4)},
                      {true, 3}},
        AdmissionCase{"at_the_cap_without_handshakes_the_longest_idle_goes",
                      {at(waiting, 7), at(busy, 0), at(waiting, 2), at(waiting, 9)},
                      {true, 2}},
        AdmissionCase{"at_the_cap_a_body_nothing_vouched_for_goes_before_a_handshake",
                      {at(handshake, 1), at(unchecked, 5), at(busy, 0), at(unchecked, 3)},
                      {true, 3}},
        AdmissionCase{"a_silent_connection_goes_before_a_body_nothing_vouched_for",
                      {at(unchecked, 1), at(silent, 5), at(busy, 0), at(waiting, 0)},
                      {true, 1}},
        AdmissionCase{"requests_in_progress_are_never_cut_for_a_newcomer",
                      {at(busy, 1), at(busy, 2), at(busy, 3), at(busy, 4)},
                      {false, {}}},
        AdmissionCase{"past_the_handshake_budget_the_oldest_handshake_goes_below_the_cap",
                      {at(handshake, 6), at(handshake, 2), at(handshake, 8)},
                      {true, 1}},
        AdmissionCase{"past_an_address_share_its_own_oldest_handshake_goes",
                      {at(handshake, 1), at(handshake, 6, true), at(handshake, 4, true)},
                      {true, 2}},
        AdmissionCase{"silent_connections_go_before_older_handshakes",
                      {at(handshake, 1), at(silent, 5), at(busy, 0), at(silent, 3)},
                      {true, 3}},
        AdmissionCase{"silent_ones_count_against_the_cap_alone",
                      {at(handshake, 2), at(silent, 6, true), at(silent, 8, true)},
                      {true, {}}},
        AdmissionCase{"past_an_address_share_a_handshake_goes_not_a_silent_one",
                      {at(silent, 1, true), at(handshake, 6, true), at(handshake, 4, true)},
                      {true, 2}},
        AdmissionCase{"an_address_below_its_share_is_not_held_to_it",
                      {at(handshake, 1, true), at(waiting, 0)},
                      {true, {}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RateBudgetTest, TakesABurstThenRefillsAtItsRateUpToTheBurst) {
    // Ten events a second with a burst of three, so one event comes back every 100 ms.
    RateBudget budget(10, 3, t0);
    EXPECT_TRUE(budget.take(t0));
    EXPECT_TRUE(budget.take(t0));
    EXPECT_TRUE(budget.take(t0));
    EXPECT_FALSE(budget.take(t0)) << "the burst is spent";
    // The refused call must not use up the half event. If it did, only half of one would be there
    // at 100 ms and the next take would fail.
    EXPECT_FALSE(budget.take(t0 + std::chrono::milliseconds(50))) << "half an event has come";
    EXPECT_TRUE(budget.take(t0 + std::chrono::milliseconds(100)));
    EXPECT_FALSE(budget.take(t0 + std::chrono::milliseconds(100)));
    // A long pause gathers no more than the burst.
    const auto later = t0 + seconds(60);
    unsigned taken = 0;
    // Ends because the time stands still, so nothing refills. Sixty seconds would bring 600 events
    // without the limit.
    while (budget.take(later)) {
        ++taken;
    }
    EXPECT_EQ(taken, 3u);
}

TEST(LogQueueTest, DropsBeyondItsCapacityAndTellsHowManyOnTheNextTake) {
    // The capacity counts bytes, not lines: two lines of five fill it, and "x" and "y" are the two
    // that are dropped.
    LogQueue queue(10);
    queue.push("12345");
    queue.push("67890");
    queue.push("x");
    queue.push("y");
    const auto first = queue.take(std::chrono::milliseconds(0));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "log: 2 lines dropped while the log could not be written");
    EXPECT_EQ(first[1], "12345");
    EXPECT_EQ(first[2], "67890");
    queue.push("after");
    EXPECT_EQ(queue.take(std::chrono::milliseconds(0)), std::vector<std::string>{"after"})
        << "the room is back and the count starts anew";
}

// The read end of a pipe nobody reads until the test says so.
struct Pipe {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Takes what the pipe holds now. Since this object keeps the write end open, an empty pipe
    // gives no end of file; O_NONBLOCK makes the read fail there, which ends the loop, instead of
    // waiting.
    std::string read_all() {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    int fds[2];
};

TEST(LogWriterTest, AStalledReaderCostsLinesNotTime) {
    Pipe pipe;
    std::string text;
    {
        // Declared after the pipe and in an inner block, so the writer is gone before the
        // descriptors are closed.
        LogWriter writer(pipe.fds[1]);
        const LogSink log = writer.sink();
        // Far more than the pipe and the queue hold together.
        const std::string line(200, 'l');
        const auto start = Clock::now();
        for (int i = 0; i < 100000; ++i) {
            log(line);
        }
        const double spent = std::chrono::duration<double>(Clock::now() - start).count();
        std::cout << "100,000 lines of 200 bytes to a pipe nobody reads: " << spent << " s"
                  << std::endl;
        EXPECT_LT(spent, 10) << "logging waited for the reader";
        // The reader comes back: what follows says how many lines went.
        text = pipe.read_all();
        log("after the stall");
        // Up to 50 rounds of 100 ms, about five seconds. Each round empties the pipe again, since
        // the writer can only go on while there is room.
        for (int i = 0; i < 50 && text.find("after the stall") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            text += pipe.read_all();
        }
    }
    EXPECT_NE(text.find("after the stall\n"), std::string::npos);
    // Each stall is told once the log moves again, with the count of the lines it cost.
    const std::string told = " lines dropped while the log could not be written\n";
    unsigned long dropped = 0;
    unsigned long notes = 0;
    for (auto note = text.find(told); note != std::string::npos; note = text.find(told, note + 1)) {
        // Steps over the five characters of "log: " so that the text up to the note is the number
        // alone. Searching backwards from the note finds the prefix nearest to it.
        const auto count_at = text.rfind("log: ", note) + 5;
        dropped += std::stoul(text.substr(count_at, note - count_at));
        ++notes;
    }
    EXPECT_GT(dropped, 0u) << "the drops are told";
    // Every line that was not dropped came whole, in its place.
    const auto lines = static_cast<unsigned long>(std::count(text.begin(), text.end(), '\n'));
    // Newlines less the notes are the lines that arrived. With the drops they must make up the
    // 100,000 lines and the one after the stall: 100 newlines with one note would need 99,902
    // drops.
    EXPECT_EQ(lines - notes + dropped, 100001u);
    // A run of 201 letters would mean that two lines had joined without a newline between them.
    EXPECT_EQ(text.find(std::string(201, 'l')), std::string::npos);
}

// The writer is destroyed at the end of the inner block while the pipe is still unread, so its
// destructor has to give up on what is left. The clock is read after that, and the three seconds
// on top of final_wait allow for the logging itself.
TEST(LogWriterTest, AReaderThatNeverComesBackDoesNotHoldTheEnd) {
    Pipe pipe;
    const auto start = Clock::now();
    {
        LogWriter writer(pipe.fds[1]);
        const LogSink log = writer.sink();
        for (int i = 0; i < 10000; ++i) {
            log(std::string(100, 'l'));
        }
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(),
              LogWriter::final_wait.count() + 3.0);
}

}  // namespace
