#include <functional>

#include "service/nodes/node_store.h"
#include "service_fixture.h"

namespace service_testing {
namespace {

using wendrake::service::NodeFailure;
using wendrake::service::NodeRefusal;
using wendrake::service::NodeStore;

// A node store of its own, without HTTP: what it refuses, it reports in its own terms.
class NodeFailureTest : public ::testing::Test {
  protected:
    NodeFailureTest() : store_(temp_.path() / "node", false, limits(), [](const std::string &) {}) {
        open_ = store_.create_upload("alice", "doc.bin");
        const auto part = store_.begin_part("alice", "doc.bin", open_, 1);
        part->write("abc", 3);
        etag_ = store_.commit_part(*part);
    }

    static wendrake::service::StoreLimits limits() {
        wendrake::service::StoreLimits limits;
        limits.max_part_bytes = 4;
        limits.max_open_uploads = 1;
        return limits;
    }

    TempDir temp_;
    NodeStore store_;
    std::string open_;
    std::string etag_;
};

struct Refusal {
    const char *name;
    std::function<void(NodeStore &, const std::string &upload, const std::string &etag)> act;
    NodeRefusal expected;
};

class NodeRefusalTest : public NodeFailureTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(NodeRefusalTest, IsReportedAsItsKind) {
    try {
        GetParam().act(store_, open_, etag_);
        ADD_FAILURE() << "taken";
    } catch (const NodeFailure &failure) {
        EXPECT_EQ(failure.refusal(), GetParam().expected) << failure.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, NodeRefusalTest,
    ::testing::Values(
        Refusal{"unknown_upload",
                [](NodeStore &store, const std::string &, const std::string &) {
                    store.begin_part("alice", "doc.bin", std::string(32, '0'), 1);
                },
                NodeRefusal::not_found},
        Refusal{"another_accounts_upload",
                [](NodeStore &store, const std::string &upload, const std::string &) {
                    store.begin_part("bob", "doc.bin", upload, 1);
                },
                NodeRefusal::not_found},
        Refusal{"upload_of_another_key",
                [](NodeStore &store, const std::string &upload, const std::string &) {
                    store.begin_part("alice", "docs/doc.bin", upload, 1);
                },
                NodeRefusal::bad_input},
        Refusal{"too_many_open_uploads",
                [](NodeStore &store, const std::string &, const std::string &) {
                    store.create_upload("alice", "second.bin");
                },
                NodeRefusal::too_many_uploads},
        Refusal{"part_over_the_limit",
                [](NodeStore &store, const std::string &upload, const std::string &) {
                    const auto part = store.begin_part("alice", "doc.bin", upload, 2);
                    part->write("12345", 5);
                    store.commit_part(*part);
                },
                NodeRefusal::too_large},
        Refusal{"part_never_sent",
                [](NodeStore &store, const std::string &upload, const std::string &etag) {
                    store.complete("alice", "doc.bin", upload, {{1, etag}, {2, etag}});
                },
                NodeRefusal::bad_input},
        Refusal{"parts_out_of_order",
                [](NodeStore &store, const std::string &upload, const std::string &etag) {
                    store.complete("alice", "doc.bin", upload, {{1, etag}, {1, etag}});
                },
                NodeRefusal::bad_input},
        Refusal{"completed_again_with_other_parts",
                [](NodeStore &store, const std::string &upload, const std::string &etag) {
                    store.complete("alice", "doc.bin", upload, {{1, etag}});
                    store.complete("alice", "doc.bin", upload, {});
                },
                NodeRefusal::conflict}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_testing
