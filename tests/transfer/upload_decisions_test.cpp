// The upload engine's decisions, as plain functions: how the upload of a file starts given the
// journals an earlier run left, what a part's reply and a completion's reply mean, and which
// failed exchanges go again, and after how long.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "net/json.h"
#include "net/transport.h"
#include "transfer/journal.h"
#include "transfer/retry.h"
#include "transfer/upload_decisions.h"

namespace {

using transfer::Exchange;
using transfer::FoundRecord;
using transfer::JournalContent;
using transfer::JournalHeader;
using transfer::PartsCheck;
using transfer::StartPlan;
using Step = transfer::StartPlan::Step;
using Kind = transfer::Start::Kind;

// No reply at all. The text "x" comes back in the expected messages as "no reply (x)".
net::Outcome failed(net::FailureKind kind) {
    return {std::nullopt, "x", kind};
}
// A reply that arrived, whatever its status: a 503 is built here too, not with failed().
net::Outcome answered(long status, std::string body = {}) {
    return {net::Reply{status, std::move(body), ""}, ""};
}

// ---- how the upload of a file starts ----

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The file as it is now: 10 MiB, three parts.
JournalHeader the_file() {
    // At 4 MiB a part, the parts are 4, 4 and 2 MiB. The upload id is empty because it belongs to
    // a journal, not to the file; journal_of() fills it in.
    return {"https://a m@x", "n1", "8444", "k", "/d/f", 10 * kMiB, 17, 4 * kMiB, {}};
}

// A journal of the file, changed by `change`, with part 1 acknowledged.
template <typename Change>
FoundRecord journal_of(Change change) {
    JournalContent content;
    content.header = the_file();
    content.header.upload_id = "u1";
    // Applied last and to the header alone, so a row differs from the_file() only in the field it
    // changes, apart from the upload id.
    change(content.header);
    content.parts[1] = {1, "e1", std::string(32, 'a'), {}};
    return {true, content};
}
// Nothing is changed, so this journal fits the file as it is now and is the one that may be gone
// on with.
FoundRecord same_journal() {
    return journal_of([](JournalHeader &) {});
}
const FoundRecord kNone{};
// The flag says that a journal was found, the empty optional that its content could not be read.
// kNone stands for finding none, and the two lead to different notes.
const FoundRecord kDamaged{true, std::nullopt};

// These notes are compared as whole strings, so a change of wording in the engine has to be
// repeated here.
const std::string kNotResumed =
    "an interrupted upload of this file is not resumed (no --resume): starting a new one";
const std::string kNothingToResume = "no interrupted upload to resume: starting a new one";
const std::string kUnusable =
    "the journal of the interrupted upload cannot be used: starting again from the first part";
const std::string kChangedSinceInterrupted =
    "the file changed since the interrupted upload: starting again from the first part";
const std::string kChangedSinceCompleted =
    "the file changed since it was uploaded: uploading it again";

// `interrupted` and `completed` are the two journals an earlier run can have left for the same
// file; a row may have either, both or none.
struct StartCase {
    const char *name;
    bool resume;
    FoundRecord interrupted;
    FoundRecord completed;
    Step step;
    std::string note;
};

// This overload has to stand in the namespace of the row type, where gtest's lookup by argument
// type finds it.
void PrintTo(const StartCase &row, std::ostream *out) {
    *out << row.name;
}

class PlanStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(PlanStart, GoesOnOnlyWithAJournalOfTheFileAsItIsNow) {
    const StartCase &c = GetParam();
    const StartPlan plan = transfer::plan_start(c.resume, the_file(), c.interrupted, c.completed);
    // Many rows expect the same step, upload_new, and only the note shows which reason led to it,
    // so both are checked.
    EXPECT_EQ(plan.step, c.step);
    EXPECT_EQ(plan.note, c.note);
}

// Without resume neither journal is used, and only an interrupted one earns a note. With resume
// the interrupted journal is judged first: damaged_journal starts anew although the completed
// journal beside it fits. For an interrupted upload, another key, account or part size makes the
// journal unusable, while a size one byte larger or an mtime one nanosecond older means that the
// file changed. For a completed one, each mismatch tried here gives the same note, be it damage,
// another time or another node.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlanStart,
    ::testing::Values(
        StartCase{"new_file", false, kNone, kNone, Step::upload_new, ""},
        StartCase{"interrupted_without_resume", false, kDamaged, kNone, Step::upload_new,
                  kNotResumed},
        StartCase{"completed_without_resume", false, kNone, same_journal(), Step::upload_new, ""},
        StartCase{"nothing_to_resume", true, kNone, kNone, Step::upload_new, kNothingToResume},
        StartCase{"damaged_journal", true, kDamaged, same_journal(), Step::upload_new, kUnusable},
        StartCase{"journal_of_another_key", true,
                  journal_of([](JournalHeader &h) { h.key = "other"; }), kNone, Step::upload_new,
                  kUnusable},
        StartCase{"journal_of_another_account", true,
                  journal_of([](JournalHeader &h) { h.account += "x"; }), kNone, Step::upload_new,
                  kUnusable},
        StartCase{"journal_of_another_part_size", true,
                  journal_of([](JournalHeader &h) { h.part_size = 8 * kMiB; }), kNone,
                  Step::upload_new, kUnusable},
        StartCase{"journal_of_a_longer_file", true,
                  journal_of([](JournalHeader &h) { h.size += 1; }), kNone, Step::upload_new,
                  kChangedSinceInterrupted},
        StartCase{"journal_of_an_older_file", true,
                  journal_of([](JournalHeader &h) { h.mtime_ns -= 1; }), kNone, Step::upload_new,
                  kChangedSinceInterrupted},
        StartCase{"interrupted_upload", true, same_journal(), kNone, Step::check_interrupted, ""},
        StartCase{"interrupted_before_completed", true, same_journal(), same_journal(),
                  Step::check_interrupted, ""},
        StartCase{"completed_upload", true, kNone, same_journal(), Step::check_completed, ""},
        StartCase{"damaged_completed_journal", true, kNone, kDamaged, Step::upload_new,
                  kChangedSinceCompleted},
        StartCase{"completed_of_an_older_file", true, kNone,
                  journal_of([](JournalHeader &h) { h.mtime_ns += 1; }), Step::upload_new,
                  kChangedSinceCompleted},
        StartCase{"completed_to_another_node", true, kNone,
                  journal_of([](JournalHeader &h) { h.node = "n2"; }), Step::upload_new,
                  kChangedSinceCompleted}),
    [](const auto &info) { return std::string(info.param.name); });

// One row for the second decision: the step that plan_start() chose, and what came of comparing
// the recorded parts with the file.
struct CheckCase {
    const char *name;
    Step step;
    PartsCheck check;
    Kind kind;
    std::string note;
};

void PrintTo(const CheckCase &row, std::ostream *out) {
    *out << row.name;
}

class StartAfterCheck : public ::testing::TestWithParam<CheckCase> {};

// A fitting size and mtime only earn a journal this check. When the parts turn out changed, the
// file is uploaded anew all the same, with the note plan_start() gives for a changed file.
TEST_P(StartAfterCheck, TrustsARecordOnlyWhenItsPartsAreUnchanged) {
    const CheckCase &c = GetParam();
    const transfer::Start start = transfer::start_after_check(c.step, c.check);
    EXPECT_EQ(start.kind, c.kind);
    EXPECT_EQ(start.note, c.note);
}

// The steps differ on `same`: an interrupted upload is resumed, while a completed one has nothing
// left to send. `stopped` gives Kind::interrupted for both, since a check that did not finish
// tells nothing about the file.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartAfterCheck,
    ::testing::Values(CheckCase{"interrupted_same", Step::check_interrupted, PartsCheck::same,
                                Kind::resume, ""},
                      CheckCase{"interrupted_changed", Step::check_interrupted, PartsCheck::changed,
                                Kind::upload_new, kChangedSinceInterrupted},
                      CheckCase{"interrupted_stopped", Step::check_interrupted, PartsCheck::stopped,
                                Kind::interrupted, ""},
                      CheckCase{"completed_same", Step::check_completed, PartsCheck::same,
                                Kind::already_uploaded, ""},
                      CheckCase{"completed_changed", Step::check_completed, PartsCheck::changed,
                                Kind::upload_new, kChangedSinceCompleted},
                      CheckCase{"completed_stopped", Step::check_completed, PartsCheck::stopped,
                                Kind::interrupted, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- what a part's reply means ----

const std::string kMd5 = "900150983cd24fb0d6963f7d28e17f72";
using PartVerdict = transfer::PartReading::Verdict;

struct PartCase {
    const char *name;
    net::Outcome outcome;
    // An empty optional and a JSON null are different cases: the rows use the first where the part
    // was not accepted, and the second where it was accepted but came without an etag.
    std::optional<Json> etag;  // as the part's decision gave it
    bool resumed;
    PartVerdict verdict;
    std::string why;
};

void PrintTo(const PartCase &row, std::ostream *out) {
    *out << row.name;
}

class PartReply : public ::testing::TestWithParam<PartCase> {};

// Each row asks about part 3 with the same MD5, so the part number in the expected messages comes
// from this call.
TEST_P(PartReply, KeepsWhatTheNodeHoldsAndSendsAgainWhatFailedOnTheWay) {
    const PartCase &c = GetParam();
    const transfer::PartReading reading =
        transfer::read_part_reply(3, c.outcome, c.etag, kMd5, c.resumed);
    EXPECT_EQ(reading.verdict, c.verdict);
    EXPECT_EQ(reading.why, c.why);
}

// Differs from kMd5 in the first digit only. It still has the shape of an MD5, so it can be held
// against the part, which a text like v1-part-3 cannot.
const std::string kDamagedEtag = "000150983cd24fb0d6963f7d28e17f72";

// An etag shaped like an MD5 must match, with or without quotes; other text or null is accepted as
// it is. A 400 is told apart by its body: a bad digest is sent again, a part "never sent" in a
// resumed upload means that the node lost the upload, and anything else tried here fails. A 404
// depends on `resumed` in the same way. A cut connection or a 503 may pass, so the part goes
// again, while a certificate failure or a refused token would only repeat itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, PartReply,
    ::testing::Values(
        PartCase{"md5_etag", answered(200), Json(kMd5), false, PartVerdict::held, ""},
        PartCase{"quoted_md5_etag", answered(200), Json("\"" + kMd5 + "\""), true,
                 PartVerdict::held, ""},
        PartCase{"opaque_etag", answered(200), Json("v1-part-3"), false, PartVerdict::held, ""},
        PartCase{"null_etag", answered(200), Json(nullptr), false, PartVerdict::held, ""},
        PartCase{"etag_of_other_bytes", answered(200), Json(kDamagedEtag), false,
                 PartVerdict::send_again,
                 "part 3: the node's etag \"" + kDamagedEtag + "\" is not the MD5 of the part (" +
                     kMd5 + "): it was damaged on the way"},
        PartCase{"digest_refused", answered(400, "BadDigest"), std::nullopt, true,
                 PartVerdict::send_again,
                 "part 3: the node found that the part was damaged on the way (400)"},
        PartCase{"reset", failed(net::FailureKind::cut_off), std::nullopt, false,
                 PartVerdict::send_again, "part 3: no reply (x)"},
        PartCase{"busy", answered(503), std::nullopt, true, PartVerdict::send_again,
                 "part 3: the node answered 503"},
        PartCase{"refused", answered(400, "bad part"), std::nullopt, false, PartVerdict::failed,
                 "part 3: the node answered 400"},
        PartCase{"certificate", failed(net::FailureKind::tls), std::nullopt, false,
                 PartVerdict::failed, "part 3: no reply (x)"},
        PartCase{"token_expired", answered(401), std::nullopt, false, PartVerdict::failed,
                 "part 3: the node refused the token (401): log in again"},
        PartCase{"resumed_upload_not_found", answered(404), std::nullopt, true,
                 PartVerdict::upload_unknown,
                 "part 3: the node answered 404 (the node no longer knows this upload)"},
        PartCase{"resumed_parts_never_sent", answered(400, "part 1 was never sent"), std::nullopt,
                 true, PartVerdict::upload_unknown,
                 "part 3: the node answered 400 (the node no longer knows this upload)"},
        PartCase{"new_upload_not_found", answered(404), std::nullopt, false, PartVerdict::failed,
                 "part 3: the node answered 404"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- what a completion's reply means ----

using CompletionVerdict = transfer::CompletionReading::Verdict;

struct CompletionCase {
    const char *name;
    bool completed;  // as the completion's decision gave it
    net::Outcome outcome;
    // True when the upload was taken over from an earlier run and this run has not yet sent a part
    // of it.
    bool resumed_untouched;
    CompletionVerdict verdict;
    std::string why;
};

void PrintTo(const CompletionCase &row, std::ostream *out) {
    *out << row.name;
}

class CompletionReply : public ::testing::TestWithParam<CompletionCase> {};

// A 404 for an untouched upload means that the node lost it earlier, so starting over discards
// nothing this run has sent. Once this run has added parts, the same answer is a failure to
// report.
TEST_P(CompletionReply, StartsOverOnlyAnUploadTheNodeLostBeforeThisRun) {
    const CompletionCase &c = GetParam();
    const transfer::CompletionReading reading =
        transfer::read_completion_reply(c.completed, c.outcome, c.resumed_untouched, "n1", "d/k");
    EXPECT_EQ(reading.verdict, c.verdict);
    EXPECT_EQ(reading.why, c.why);
}

// Added when the node may have completed the file although no confirmation came. The node and path
// in it are the ones the test passes in.
const std::string kMaybeCompleted =
    "; every part is sent and the upload is kept: see with `wendrake-cli ls n1` whether d/k is "
    "there, and run the same command with --resume otherwise";

// A 400 or 404 is a clear answer and the message ends there. After a lost reply or a 503 the file
// may be in place, so the advice is added. The busy row sets resumed_untouched and still fails,
// which shows that the flag does not turn a 503 into an unknown upload.
INSTANTIATE_TEST_SUITE_P(
    Rows, CompletionReply,
    ::testing::Values(
        CompletionCase{"completed", true, answered(200), true, CompletionVerdict::completed, ""},
        CompletionCase{"refused", false, answered(400), false, CompletionVerdict::failed,
                       "completion: the node answered 400"},
        CompletionCase{"lost_before_this_run", false, answered(404), true,
                       CompletionVerdict::upload_unknown, "completion: the node answered 404"},
        CompletionCase{"lost_after_parts_of_this_run", false, answered(404), false,
                       CompletionVerdict::failed, "completion: the node answered 404"},
        CompletionCase{"reply_lost", false, failed(net::FailureKind::closed), false,
                       CompletionVerdict::failed, "completion: no reply (x)" + kMaybeCompleted},
        CompletionCase{"busy", false, answered(503), true, CompletionVerdict::failed,
                       "completion: the node answered 503" + kMaybeCompleted}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- which failed exchanges go again, and after how long ----

struct AgainCase {
    const char *name;
    Exchange exchange;
    net::Outcome outcome;
    bool again;
};

void PrintTo(const AgainCase &row, std::ostream *out) {
    *out << row.name;
}

class SendAgain : public ::testing::TestWithParam<AgainCase> {};

// When the connection was refused the node never saw the request, so each kind of exchange may
// repeat it. Later than that, a create could leave a second upload behind and a completion could
// already have taken effect, while a part sent twice only stands in for itself.
TEST_P(SendAgain, SendsACreateOrCompletionAgainOnlyWhenItNeverLeft) {
    EXPECT_EQ(transfer::may_send_again(GetParam().exchange, GetParam().outcome), GetParam().again);
}

// A part goes again after a reset or a 429, but not after a 400 or a certificate failure, which
// would come back unchanged. create_busy and completion_busy hold still on a 503, the status on
// which the PartReply rows send a part again.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendAgain,
    ::testing::Values(
        AgainCase{"create_refused_connection", Exchange::create, failed(net::FailureKind::connect),
                  true},
        AgainCase{"create_reset", Exchange::create, failed(net::FailureKind::cut_off), false},
        AgainCase{"create_time_limit", Exchange::create, failed(net::FailureKind::timeout), false},
        AgainCase{"create_busy", Exchange::create, answered(503), false},
        AgainCase{"part_refused_connection", Exchange::part, failed(net::FailureKind::connect),
                  true},
        AgainCase{"part_reset", Exchange::part, failed(net::FailureKind::cut_off), true},
        AgainCase{"part_busy", Exchange::part, answered(429), true},
        AgainCase{"part_refused", Exchange::part, answered(400), false},
        AgainCase{"part_certificate", Exchange::part, failed(net::FailureKind::tls), false},
        AgainCase{"completion_refused_connection", Exchange::completion,
                  failed(net::FailureKind::connect), true},
        AgainCase{"completion_closed", Exchange::completion, failed(net::FailureKind::closed),
                  false},
        AgainCase{"completion_busy", Exchange::completion, answered(503), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RetryCount, LeavesAsManyRetriesAsThePolicyGives) {
    const transfer::ExchangePolicy none{0, std::chrono::seconds(1)};
    const transfer::ExchangePolicy two{2, std::chrono::seconds(1)};
    // The first argument counts the retries already made. A policy of 0 allows none; a policy of 2
    // has room after 0 and after 1, and is used up at 2.
    EXPECT_FALSE(transfer::retry_left(0, none));
    EXPECT_TRUE(transfer::retry_left(0, two));
    EXPECT_TRUE(transfer::retry_left(1, two));
    EXPECT_FALSE(transfer::retry_left(2, two));
    // Here the count is the retry about to start, so the last one reads "2 of 2". The wait of 1500
    // ms is shown in seconds, with a decimal.
    EXPECT_EQ(transfer::retry_note("part 3: the node answered 503", std::chrono::milliseconds(1500),
                                   2, two),
              "part 3: the node answered 503: sending it again in 1.5 s (retry 2 of 2)");
}

// Each wait is drawn between half of a limit and the whole of it. The limit is 500 ms for the
// first retry and doubles from there, so the fourth has 500 * 8 = 4000 ms and waits 2000 to 4000.
TEST(RetryWait, DoublesWithJitterAndHonoursRetryAfter) {
    // A fixed seed gives the same draws on each run, so the test does not pass or fail by chance.
    std::mt19937 random(7);
    const net::Outcome reset = failed(net::FailureKind::cut_off);
    std::set<long long> seen;
    for (int i = 0; i < 200; ++i) {
        const auto first = transfer::backoff(1, reset, random);
        EXPECT_GE(first.count(), 250);
        EXPECT_LE(first.count(), 500);
        seen.insert(first.count());
        const auto fourth = transfer::backoff(4, reset, random);
        EXPECT_GE(fourth.count(), 2000);
        EXPECT_LE(fourth.count(), 4000);
        // Plain doubling would reach 500 ms times 2 to the power of 39 here; the bounds show that
        // the limit stops at 30 s and that the jitter still applies to it.
        const auto late = transfer::backoff(40, reset, random);
        EXPECT_GE(late.count(), 15000);
        EXPECT_LE(late.count(), 30000);
    }
    // From 250 to 500 there are 251 whole milliseconds, so 200 even draws give far more than 50
    // different values.
    EXPECT_GT(seen.size(), 50u) << "no jitter";
    net::Outcome busy = answered(503);
    busy.reply->retry_after = std::chrono::seconds(9);
    // The node's own wait replaces the computed one, although 9 s is well above the 500 ms of a
    // first retry. Exact equality also shows that no jitter is added to it.
    EXPECT_EQ(transfer::backoff(1, busy, random), std::chrono::seconds(9));
    busy.reply->retry_after = std::chrono::hours(5);
    // Five hours are cut to five minutes, so a node's reply cannot hold up a run for as long as it
    // likes.
    EXPECT_EQ(transfer::backoff(1, busy, random), std::chrono::minutes(5));
}

}  // namespace
