/*
 * Checks the rules a node keeps for stored data and logins: accounts stay apart, idle uploads
 * expire, caps and quotas hold, repeated wrong passwords are slowed and a full disk leaves no
 * debris. Fixtures that need small limits put them in config_ before start(), because the service
 * is built from the configuration as it stands then. Replies are checked together with the
 * listing, the files below nodes/1 or the node's byte count, so that a refusal is also shown to
 * have changed nothing. Expiry and login holds run on the real clock, so each sleep is tied to the
 * limit it is meant to stay within or pass.
 */
#include <sys/mount.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "service_fixture.h"

namespace service_testing {
namespace {

inline constexpr char bob[] = "bob@example.com";
inline constexpr char bob_password[] = "bob's own password";

// Takes fractions such as 1.2, which lets a test land between two whole-second limits.
void sleep_for_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Alice has a stored key, an open upload with one part and a finished upload; Bob has an
// account of his own on the same node.
class AccountsApartTest : public ServiceTest {
  protected:
    // The order matters: shared.txt is finished before done.txt, and the listing is later expected
    // in that order. open.txt stays out of the listing while its upload is open.
    void SetUp() override {
        start();
        service_->accounts().add(bob, bob_password);
        alice_token_ = token_;
        bob_token_ = login(bob, bob_password);
        ASSERT_EQ(upload(1, "shared.txt", {"alice's"}), 200);
        open_id_ = create_upload(1, "open.txt");
        ASSERT_EQ(put_part(1, "open.txt", open_id_, 1, "alice part")->status, 200);
        done_id_ = create_upload(1, "done.txt");
        // An upload may be completed with no parts at all, which gives a finished upload without
        // sending any data.
        ASSERT_EQ(complete(1, "done.txt", done_id_, nlohmann::json::array())->status, 200);
    }

    std::string alice_token_;
    std::string bob_token_;
    std::string open_id_;
    std::string done_id_;
};

TEST_F(AccountsApartTest, AnotherAccountsUploadsAnswerAsIfTheyDidNotExist) {
    const std::string part = multipart_body({"bob's bytes"});
    const std::string alice_parts =
        R"({"parts": [{"part_number": 1, "etag": ")" + md5_hex("alice part") + R"("}]})";
    // Bob sends the right upload ids and, for the open upload, the right etag, so nothing but the
    // account can be the reason for a refusal. The same status and message in all four cases means
    // he cannot tell that the ids exist.
    const struct {
        const char *name;
        const char *method;
        std::string target;
        std::string body;
    } requests[] = {
        {"a new part for her open upload", "PUT",
         "/mp/open.txt?upload_id=" + open_id_ + "&part_number=2", part},
        {"a part replacing hers", "PUT", "/mp/open.txt?upload_id=" + open_id_ + "&part_number=1",
         part},
        {"the completion of her open upload", "POST",
         "/mp/open.txt?file=open.txt&content_type=NoneType&upload_id=" + open_id_, alice_parts},
        {"her finished completion sent again", "POST",
         "/mp/done.txt?file=done.txt&content_type=NoneType&upload_id=" + done_id_,
         R"({"parts": []})"},
    };
    const auto client = node_client(1);
    for (const auto &request : requests) {
        SCOPED_TRACE(request.name);
        const auto reply =
            std::string(request.method) == "PUT"
                ? client->Put(request.target, bearer(bob_token_), request.body, multipart_type)
                : client->Post(request.target, bearer(bob_token_), request.body, "");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
        EXPECT_EQ(nlohmann::json::parse(reply->body).at("error"), "unknown upload id");
    }

    // keys() lists for whichever account token_ belongs to, so swapping the token swaps the
    // listing.
    token_ = bob_token_;
    EXPECT_TRUE(keys(1).empty()) << "his listing shows none of her keys";
    token_ = alice_token_;
    EXPECT_EQ(keys(1), (std::vector<std::string>{"shared.txt", "done.txt"}));
    // The completion names only part 1 with the etag of alice's own bytes. It would not match if
    // Bob's replacement had been taken, and the stored bytes below confirm it.
    const auto reply =
        complete(1, "open.txt", open_id_, {{{"part_number", 1}, {"etag", md5_hex("alice part")}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(stored_bytes(1, "open.txt"), "alice part") << "her part is as she sent it";
}

TEST_F(AccountsApartTest, TheSameKeyNameIsAKeyOfEachAccount) {
    token_ = bob_token_;
    ASSERT_EQ(upload(1, "shared.txt", {"bob's"}), 200);
    EXPECT_EQ(keys(1), std::vector<std::string>{"shared.txt"});
    EXPECT_EQ(file_text(*service_->node(1).object_file(bob, "shared.txt")), "bob's");

    // Checked in both directions: first that Bob's upload left alice's object alone, then that her
    // second upload leaves his alone.
    token_ = alice_token_;
    EXPECT_EQ(stored_bytes(1, "shared.txt"), "alice's") << "his upload did not replace hers";
    ASSERT_EQ(upload(1, "shared.txt", {"alice's again"}), 200);
    EXPECT_EQ(file_text(*service_->node(1).object_file(bob, "shared.txt")), "bob's");
}

class UploadLimitsTest : public ServiceTest {
  protected:
    // Two seconds is short enough to wait out in a test, and three open uploads are quick to
    // reach.
    void SetUp() override {
        config_.upload_expiry_seconds = 2;
        config_.max_open_uploads = 3;
        start();
    }

    // Counts the part files of node 1 for all accounts and uploads together, so a test that uses
    // it must not leave other uploads with parts there.
    std::size_t part_files() const {
        return files_below(config_.data_dir / "nodes" / "1" / "parts").size();
    }
};

TEST_F(UploadLimitsTest, AnUploadThatTakesNoPartForTheExpiryTimeIsDroppedWithItsParts) {
    const std::string id = create_upload(1, "idle.bin");
    ASSERT_EQ(put_part(1, "idle.bin", id, 1, "one")->status, 200);
    sleep_for_seconds(1.2);
    ASSERT_EQ(put_part(1, "idle.bin", id, 2, "two")->status, 200) << "still open";
    sleep_for_seconds(1.2);
    ASSERT_EQ(put_part(1, "idle.bin", id, 3, "three")->status, 200)
        << "each part keeps the upload open anew";
    EXPECT_EQ(part_files(), 3u);

    // 2.5 s without a part is past the limit of 2 s, so both a further part and the completion now
    // meet an unknown upload.
    sleep_for_seconds(2.5);
    EXPECT_EQ(put_part(1, "idle.bin", id, 4, "four")->status, 404);
    EXPECT_EQ(complete(1, "idle.bin", id, {{{"part_number", 1}, {"etag", md5_hex("one")}}})->status,
              404);
    // The new upload has no part yet, so a count of 0 means that all three old files are gone.
    create_upload(1, "next.bin");
    EXPECT_EQ(part_files(), 0u) << "the parts of the expired upload are removed";
    EXPECT_TRUE(keys(1).empty());
}

TEST_F(UploadLimitsTest, EachAccountHasItsOwnCapOfOpenUploads) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(create_upload(1, "f" + std::to_string(i)));
    }
    // Posted directly because create_upload() throws on any status but 200, and here the 429 is
    // what is tested.
    const std::string create = "/mp/g?file=g&content_type=NoneType&upload_id";
    const auto refused = node_client(1)->Post(create, bearer(token_), "", "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);

    service_->accounts().add(bob, bob_password);
    EXPECT_EQ(node_client(1)->Post(create, bearer(login(bob, bob_password)), "", "")->status, 200)
        << "another account is not held back";
    EXPECT_EQ(node_client(2)->Post(create, bearer(token_), "", "")->status, 200)
        << "the cap is per node";

    // The idle uploads expire after 2 s, so a long pause added before this line would make the
    // completion fail and free the places by itself.
    ASSERT_EQ(complete(1, "f0", ids[0], nlohmann::json::array())->status, 200);
    EXPECT_EQ(node_client(1)->Post(create, bearer(token_), "", "")->status, 200)
        << "a completed upload frees its place";
}

TEST_F(UploadLimitsTest, AnExpiredUploadIsDroppedWithItsPartsWithoutAnyRequest) {
    const std::string id = create_upload(1, "idle.bin");
    ASSERT_EQ(put_part(1, "idle.bin", id, 1, "one")->status, 200);
    ASSERT_EQ(part_files(), 1u);
    // Expiry after 2 s, and the node looks every second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    // Only the disk is looked at while waiting. A request in this loop could trigger the cleanup
    // and hide that the node does it unasked.
    while (part_files() != 0 && std::chrono::steady_clock::now() < until) {
        sleep_for_seconds(0.1);
    }
    EXPECT_EQ(part_files(), 0u);
    // The byte count must drop with the files, or the expired part would go on using up the
    // account's quota.
    EXPECT_EQ(service_->node(1).stored_bytes(alice), 0u);
}

// A quota of 1000 bytes per account and node; Bob has an account too.
class QuotaTest : public ServiceTest {
  protected:
    void SetUp() override {
        config_.quota_bytes = 1000;
        config_.upload_expiry_seconds = 2;
        start();
        service_->accounts().add(bob, bob_password);
    }

    // Takes the token as an argument so that one test can send for both accounts, and returns 0
    // when there was no reply at all.
    int part_status(const std::string &token, const std::string &name, const std::string &id,
                    unsigned number, std::size_t bytes) {
        const auto reply = node_client(1)->Put(
            "/mp/" + name + "?upload_id=" + id + "&part_number=" + std::to_string(number),
            bearer(token), multipart_body({std::string(bytes, 'q')}), multipart_type);
        return reply ? reply->status : 0;
    }
};

TEST_F(QuotaTest, AnAccountOverItsQuotaGets507AndOthersAreNotHeldBack) {
    ASSERT_EQ(upload(1, "kept.bin", {std::string(600, 'k')}), 200);
    const std::string id = create_upload(1, "more.bin");
    EXPECT_EQ(part_status(token_, "more.bin", id, 1, 401), 507) << "600 + 401 > 1000";
    EXPECT_EQ(part_status(token_, "more.bin", id, 1, 400), 200) << "exactly the quota";
    EXPECT_EQ(service_->node(1).stored_bytes(alice), 1000u);
    // The account stands at exactly 1000 bytes, so even one more is too many.
    EXPECT_EQ(part_status(token_, "more.bin", id, 2, 1), 507) << "refused before its body";
    // The new part 1 takes the place of the old: 600 + 300 = 900. Were both counted, 600 + 400 +
    // 300 = 1300 would be refused.
    EXPECT_EQ(part_status(token_, "more.bin", id, 1, 300), 200) << "a part sent again counts once";
    EXPECT_EQ(service_->node(1).stored_bytes(alice), 900u);

    const std::string bob_token = login(bob, bob_password);
    const std::string bobs =
        node_client(1)
            ->Post("/mp/b?file=b&content_type=NoneType&upload_id", bearer(bob_token), "", "")
            ->body;
    // Bob can fill all of his 1000 bytes while alice already holds 900 on the same node.
    EXPECT_EQ(part_status(bob_token, "b", nlohmann::json::parse(bobs).at("upload_id"), 1, 1000),
              200)
        << "another account has its own quota";
    EXPECT_EQ(node_client(2)
                  ->Post("/mp/c?file=c&content_type=NoneType&upload_id", bearer(token_), "", "")
                  ->status,
              200);
}

TEST_F(QuotaTest, TheCountGoesBackWhenAnObjectIsReplacedOrAnUploadExpires) {
    ASSERT_EQ(upload(1, "kept.bin", {std::string(900, 'k')}), 200);
    const std::string id = create_upload(1, "more.bin");
    // 900 + 200 = 1100 is over the quota, but the refused part leaves the upload open for the
    // later try.
    EXPECT_EQ(part_status(token_, "more.bin", id, 1, 200), 507);
    // Until the replacement is complete the old content counts beside its parts.
    ASSERT_EQ(upload(1, "kept.bin", {std::string(50, 'k')}), 200);
    EXPECT_EQ(service_->node(1).stored_bytes(alice), 50u) << "the old content no longer counts";
    // Now 50 + 900 = 950 fits, where 200 bytes were too many before.
    EXPECT_EQ(part_status(token_, "more.bin", id, 1, 900), 200);
    EXPECT_EQ(service_->node(1).stored_bytes(alice), 950u);

    // The open upload expires: its part no longer counts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (service_->node(1).stored_bytes(alice) != 50u &&
           std::chrono::steady_clock::now() < until) {
        sleep_for_seconds(0.1);
    }
    EXPECT_EQ(service_->node(1).stored_bytes(alice), 50u);
    const std::string next = create_upload(1, "next.bin");
    // 50 + 900 = 950 fits again. With the expired 900 bytes still counted it would come to 1850.
    EXPECT_EQ(part_status(token_, "next.bin", next, 1, 900), 200);
}

class LoginHoldTest : public ServiceTest {
  protected:
    void SetUp() override {
        start();
        service_->accounts().add(bob, bob_password);
    }

    // Hands back the raw reply because login() throws on the 429 that these tests look for.
    httplib::Result try_login(const std::string &email, const std::string &password) {
        return account_client()->Post(
            "/api/accounts/login",
            httplib::Params{{"email", email}, {"password", bcrypt(password)}});
    }
};

TEST_F(LoginHoldTest, RepeatedFailuresHoldBackThatAccountAloneForAGrowingTime) {
    // Each of these guesses is answered 200 with a false result, which login() turns into an empty
    // token. The last of them starts the first hold.
    for (unsigned i = 0; i < wendrake::service::LoginHolds::free_failures; ++i) {
        EXPECT_EQ(login(alice, "a guess"), "") << "failure " << i + 1 << " is answered";
    }
    auto held = try_login(alice, alice_password);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429) << "even the right password waits";
    EXPECT_EQ(held->get_header_value("Retry-After"), "1");
    EXPECT_FALSE(login(bob, bob_password).empty()) << "another account is not slowed";

    // 1.1 s is just past the hold of 1 s, so this guess is really checked. It fails, and the next
    // hold is 2 s.
    sleep_for_seconds(1.1);
    EXPECT_EQ(login(alice, "another guess"), "");
    held = try_login(alice, alice_password);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    EXPECT_EQ(held->get_header_value("Retry-After"), "2") << "the hold doubles";
    EXPECT_FALSE(login(bob, bob_password).empty());

    // Just past the 2 s hold. Trying the right password while held did not count as a further
    // failure.
    sleep_for_seconds(2.1);
    EXPECT_FALSE(login(alice, alice_password).empty());
    // Status 200 says only that the password was checked, not that it was right; a held account
    // would get 429.
    EXPECT_EQ(try_login(alice, "one slip")->status, 200) << "a success clears the failures";
}

TEST_F(LoginHoldTest, GuessesSentAtOnceGetNoMoreThroughThanOnesSentInTurn) {
    // Must be larger than free_failures, so that some guesses are held back and the unsigned
    // subtraction below does not wrap.
    constexpr unsigned guesses = 8;
    // Hashed beforehand, so that the slow bcrypt work does not spread out requests meant to arrive
    // together.
    std::vector<std::string> hashes;
    for (unsigned i = 0; i < guesses; ++i) {
        hashes.push_back(bcrypt("guess " + std::to_string(i)));
    }
    std::vector<std::future<int>> replies;
    // The threads use the hashes by reference. That holds because hashes is not changed any more
    // and is declared before replies, whose futures wait for their threads when destroyed.
    for (const auto &hash : hashes) {
        replies.push_back(std::async(std::launch::async, [this, &hash] {
            const auto reply = account_client()->Post(
                "/api/accounts/login", httplib::Params{{"email", alice}, {"password", hash}});
            return reply ? reply->status : -1;
        }));
    }
    std::map<int, unsigned> statuses;
    for (auto &reply : replies) {
        // A request without a reply counts under -1 and so makes one of the two expected counts
        // fall short.
        ++statuses[reply.get()];
    }
    EXPECT_EQ(statuses[200], wendrake::service::LoginHolds::free_failures);
    EXPECT_EQ(statuses[429], guesses - wendrake::service::LoginHolds::free_failures);
}

// A node whose data folder lies on a small file system of its own, so that it can run full.
class FullDiskTest : public ServiceTest {
  protected:
    void SetUp() override {
        // The mount needs an existing folder, and it must be in place before start() so that the
        // service writes to the small file system.
        std::filesystem::create_directories(config_.data_dir);
        if (::mount("tmpfs", config_.data_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=7m,mode=0700") != 0) {
            // Skipping here leaves out the test body, but TearDown() still runs; mounted_ is then
            // false and nothing is unmounted.
            GTEST_SKIP() << "mounting a small file system needs root";
        }
        mounted_ = true;
        start();
    }
    // The service is stopped first so that it no longer uses the files. The unmount must come
    // before the temporary folder is removed, since a mount point cannot be deleted.
    void TearDown() override {
        stop();
        if (mounted_) {
            ::umount2(config_.data_dir.c_str(), MNT_DETACH);
        }
    }
    std::set<std::string> files(const char *folder) const {
        return files_below(config_.data_dir / "nodes" / "1" / folder);
    }

    bool mounted_ = false;
};

TEST_F(FullDiskTest, IsAnswered507WithNothingHalfWrittenLeft) {
    // 2 << 20 is 2 MiB. The two parts take 4 of the 7 MiB, and their different seeds give them
    // different etags.
    const std::string one = tricky_bytes(2 << 20, 11);
    const std::string two = tricky_bytes(2 << 20, 12);
    const std::string id = create_upload(1, "big.bin");
    ASSERT_EQ(put_part(1, "big.bin", id, 1, one)->status, 200);
    ASSERT_EQ(put_part(1, "big.bin", id, 2, two)->status, 200);
    const auto parts_before = files("parts");

    // At best 3 MiB are left, and the part asks for all of that and its bookkeeping besides.
    const auto part = put_part(1, "big.bin", id, 3, tricky_bytes(3 << 20, 13));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 507);
    EXPECT_EQ(files("parts"), parts_before) << "the part that did not fit is removed";

    const nlohmann::json both = {{{"part_number", 1}, {"etag", md5_hex(one)}},
                                 {{"part_number", 2}, {"etag", md5_hex(two)}}};
    // The object is written beside its parts, so joining both needs 4 + 4 = 8 MiB where 7 exist.
    const auto completion = complete(1, "big.bin", id, both);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->status, 507);
    EXPECT_TRUE(files("objects").empty()) << "the object that did not fit is removed";
    EXPECT_TRUE(keys(1).empty());

    // One part needs only 4 + 2 = 6 MiB and fits. The array is asked for by name because braces
    // round a single json value may just copy it.
    const auto smaller = complete(1, "big.bin", id, nlohmann::json::array({both[0]}));
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->status, 200) << "the upload stayed open";
    EXPECT_EQ(stored_bytes(1, "big.bin"), one);
}

TEST_F(ServiceTest, APartFileThatCannotBeCreatedIsAServerFailureNotAnUnknownUpload) {
    start();
    const std::string id = create_upload(1, "doc.bin");
    // The folder is taken away under the running service, so the upload is still known and only
    // the creation of the part file can fail.
    std::filesystem::remove_all(config_.data_dir / "nodes" / "1" / "parts");
    const auto reply = put_part(1, "doc.bin", id, 1, "bytes");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    // The reply carries just the status, so the log is where the cause has to show; the whole log
    // is printed if it does not.
    EXPECT_NE(log_.text().find("error: cannot create"), std::string::npos) << log_.text();
}

}  // namespace
}  // namespace service_testing
