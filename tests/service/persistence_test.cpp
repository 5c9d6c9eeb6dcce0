#include <fstream>

#include "service_fixture.h"

namespace service_testing {
namespace {

class PersistenceTest : public ServiceTest {
  protected:
    void SetUp() override { start(); }
};

TEST_F(PersistenceTest, RestartKeepsObjectsAccountsAndUnfinishedUploadsButNoTokens) {
    ASSERT_EQ(upload(1, "kept.txt", {"kept ", "bytes"}), 200);
    const std::string demo_password = service_->accounts().ensure_demo();
    const std::string id = create_upload(2, "later.txt");
    ASSERT_EQ(put_part(2, "later.txt", id, 1, "before restart, ")->status, 200);
    const std::string old_token = token_;

    start();

    EXPECT_EQ(account_client()->Get("/api/vps/get_activation_quarn", bearer(old_token))->status,
              401);
    EXPECT_EQ(service_->accounts().ensure_demo(), demo_password);
    EXPECT_FALSE(
        login(std::string(wendrake::service::AccountStore::demo_email), demo_password).empty());
    EXPECT_EQ(keys(1), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(stored_bytes(1, "kept.txt"), "kept bytes");

    ASSERT_EQ(put_part(2, "later.txt", id, 2, "after restart")->status, 200);
    const auto reply = complete(2, "later.txt", id,
                                {{{"part_number", 1}, {"etag", md5_hex("before restart, ")}},
                                 {{"part_number", 2}, {"etag", md5_hex("after restart")}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(stored_bytes(2, "later.txt"), "before restart, after restart");
}

TEST_F(PersistenceTest, MoreNodesAfterRestartAreCoveredByANewCertificateFromTheSameAuthority) {
    const auto authority = *service_->tls_files().authority;
    const std::string authority_before = file_text(authority);
    const std::string certificate_before = file_text(service_->tls_files().certificate);

    start();
    EXPECT_EQ(file_text(service_->tls_files().certificate), certificate_before)
        << "a certificate that still covers every node is kept";

    config_.node_count = 4;
    start();
    EXPECT_EQ(file_text(authority), authority_before);
    EXPECT_NE(file_text(service_->tls_files().certificate), certificate_before);
    ASSERT_EQ(upload(4, "far.txt", {"node four"}), 200) << "verified against the old authority";
    EXPECT_EQ(keys(4), std::vector<std::string>{"far.txt"});
}

TEST_F(PersistenceTest, LeftoversOfAnInterruptedRunAreClearedAtStart) {
    ASSERT_EQ(upload(1, "whole.txt", {"whole"}), 200);
    const std::string id = create_upload(1, "open.txt");
    ASSERT_EQ(put_part(1, "open.txt", id, 1, "part one")->status, 200);
    stop();

    const auto node = config_.data_dir / "nodes" / "1";
    const auto files_before = files_below(node);
    const std::string orphan = "00112233445566778899aabbccddeeff";
    for (const auto &leftover :
         {node / "objects" / orphan, node / "objects" / (orphan + ".incoming"),
          node / "uploads" / id / ".incoming-Ab12Cd", node / "uploads" / id / "7.part.tmp",
          node / ".index.json.Xy12Zw"}) {
        std::ofstream(leftover) << "half";
    }
    std::filesystem::create_directory(node / "uploads" / "not-an-upload");

    start();
    EXPECT_EQ(files_below(node), files_before);
    EXPECT_FALSE(std::filesystem::exists(node / "uploads" / "not-an-upload"));
    EXPECT_EQ(keys(1), std::vector<std::string>{"whole.txt"});
    const auto reply =
        complete(1, "open.txt", id, {{{"part_number", 1}, {"etag", md5_hex("part one")}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(stored_bytes(1, "open.txt"), "part one");
}

}  // namespace
}  // namespace service_testing
