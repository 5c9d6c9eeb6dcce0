/*
 * Checks what a storage service finds again on disk when it is started on a data directory that an
 * earlier run has written. The tests fill the service through requests, stop or restart it, and
 * judge the next run by its listings, stored bytes, replies and log text. Files and databases are
 * altered only between stop() and the next start(), so the running service never sees an edit
 * under way. What the fixture holds, such as config_, carries over, and a change to it takes
 * effect at the next start().
 */
#include <fstream>

#include "service/store/database.h"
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
    // Copied before the restart, because the check below needs the token of the first run,
    // whatever token_ holds by then.
    const std::string old_token = token_;

    start();

    EXPECT_EQ(account_client()->Get("/api/vps/get_activation_quarn", bearer(old_token))->status,
              401);
    EXPECT_EQ(service_->accounts().ensure_demo(), demo_password);
    EXPECT_FALSE(
        login(std::string(wendrake::service::AccountStore::demo_email), demo_password).empty());
    EXPECT_EQ(keys(1), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(stored_bytes(1, "kept.txt"), "kept bytes");

    // This part goes to the id handed out before the restart, so the upload and its first part
    // must both have survived: 16 bytes from the first run and 13 from this one make the object.
    ASSERT_EQ(put_part(2, "later.txt", id, 2, "after restart")->status, 200);
    const auto reply = complete(2, "later.txt", id,
                                {{{"part_number", 1}, {"etag", md5_hex("before restart, ")}},
                                 {{"part_number", 2}, {"etag", md5_hex("after restart")}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(stored_bytes(2, "later.txt"), "before restart, after restart");
}

TEST_F(PersistenceTest, MoreNodesAfterRestartAreCoveredByANewCertificateFromTheSameAuthority) {
    // `auto` copies the path out, so it does not depend on the service object of the first run.
    const auto authority = *service_->tls_files().authority;
    const std::string authority_before = file_text(authority);
    const std::string certificate_before = file_text(service_->tls_files().certificate);

    start();
    EXPECT_EQ(file_text(service_->tls_files().certificate), certificate_before)
        << "a certificate that still covers every node is kept";

    // A fourth node needs an address that the certificate on disk does not cover, so a new one is
    // issued. The authority file has to stay byte for byte the same, or clients that trust the old
    // one could no longer connect.
    config_.node_count = 4;
    start();
    EXPECT_EQ(file_text(authority), authority_before);
    EXPECT_NE(file_text(service_->tls_files().certificate), certificate_before);
    ASSERT_EQ(upload(4, "far.txt", {"node four"}), 200) << "verified against the old authority";
    EXPECT_EQ(keys(4), std::vector<std::string>{"far.txt"});
}

TEST_F(PersistenceTest, FilesThatNoRecordNamesAreRemovedAtStart) {
    ASSERT_EQ(upload(1, "whole.txt", {"whole"}), 200);
    const std::string id = create_upload(1, "open.txt");
    ASSERT_EQ(put_part(1, "open.txt", id, 1, "part one")->status, 200);
    stop();

    const auto node = config_.data_dir / "nodes" / "1";
    const auto objects_before = files_below(node / "objects");
    const auto parts_before = files_below(node / "parts");
    ASSERT_EQ(objects_before.size(), 1u);
    ASSERT_EQ(parts_before.size(), 1u);
    // What a request leaves when the process dies between writing a file and committing its row.
    const std::string orphan = "00112233445566778899aabbccddeeff";
    // Two names are 32 hex digits and two have another form, so the clean-up has to go by the
    // records and not by how a name looks.
    for (const auto &leftover : {node / "objects" / orphan, node / "parts" / orphan,
                                 node / "objects" / "not-a-name", node / "parts" / ".hidden"}) {
        std::ofstream(leftover) << "half";
    }

    start();
    EXPECT_EQ(files_below(node / "objects"), objects_before);
    EXPECT_EQ(files_below(node / "parts"), parts_before);
    EXPECT_EQ(keys(1), std::vector<std::string>{"whole.txt"});
    const auto reply =
        complete(1, "open.txt", id, {{{"part_number", 1}, {"etag", md5_hex("part one")}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(stored_bytes(1, "open.txt"), "part one");
}

// What a power cut can do to files whose rows committed without them being synced: the records
// that name a short or missing file are reported and dropped, the rest is served.
TEST_F(PersistenceTest, RecordsWhoseFilesAreShortOrGoneAreDroppedAndReported) {
    ASSERT_EQ(upload(1, "cut.txt", {"will be cut"}), 200);
    ASSERT_EQ(upload(1, "gone.txt", {"will vanish"}), 200);
    ASSERT_EQ(upload(1, "kept.txt", {"stays"}), 200);
    ASSERT_EQ(upload(1, "empty.txt", {}), 200);
    const std::string id = create_upload(1, "open.txt");
    ASSERT_EQ(put_part(1, "open.txt", id, 1, "first")->status, 200);
    ASSERT_EQ(put_part(1, "open.txt", id, 2, "second")->status, 200);
    // The paths are asked for while the node still runs; after stop() only the files are left to
    // work on.
    const auto cut = *service_->node(1).object_file(alice, "cut.txt");
    const auto gone = *service_->node(1).object_file(alice, "gone.txt");
    stop();

    // The record of cut.txt says 11 bytes and the file now has 0. The record of empty.txt says 0
    // and its file has 0, so a check that merely refused empty files would wrongly drop that one
    // too.
    std::filesystem::resize_file(cut, 0);
    std::filesystem::remove(gone);
    const auto parts = config_.data_dir / "nodes" / "1" / "parts";
    std::set<std::string> part_files = files_below(parts);
    ASSERT_EQ(part_files.size(), 2u);
    // The set is ordered by file name, not by part number, so either part may be the one removed.
    // That is why the log is searched without a number and the completion below lists both parts.
    std::filesystem::remove(parts / *part_files.begin());

    start();
    // The comparison includes the order, which here is that of the uploads and not the alphabet.
    EXPECT_EQ(keys(1), (std::vector<std::string>{"kept.txt", "empty.txt"}))
        << "an empty object stored as such is whole";
    EXPECT_EQ(stored_bytes(1, "kept.txt"), "stays");
    EXPECT_FALSE(std::filesystem::exists(cut)) << "the short file goes with its record";
    const std::string log = log_.text();
    EXPECT_NE(log.find("dropping the key cut.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("dropping the key gone.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("dropping part "), std::string::npos) << log;
    const auto refused = complete(1, "open.txt", id,
                                  {{{"part_number", 1}, {"etag", md5_hex("first")}},
                                   {{"part_number", 2}, {"etag", md5_hex("second")}}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << "one of the parts is gone; the client's list is refused";
}

TEST_F(PersistenceTest, ADamagedDatabaseIsSetAsideWithItsFilesAndTheNodeStillStarts) {
    ASSERT_EQ(upload(1, "lost.txt", {"lost record"}), 200);
    ASSERT_EQ(upload(2, "other.txt", {"unharmed"}), 200);
    stop();
    const auto node = config_.data_dir / "nodes" / "1";
    // The file no longer begins with the header SQLite requires, so it cannot be opened as a
    // database.
    std::ofstream(node / "store.db", std::ios::binary | std::ios::trunc)
        << std::string(8192, '\x5a');

    start();
    EXPECT_TRUE(keys(1).empty());
    EXPECT_EQ(keys(2), std::vector<std::string>{"other.txt"});
    EXPECT_NE(log_.text().find("moved aside"), std::string::npos) << log_.text();
    EXPECT_TRUE(files_below(node / "objects").empty());
    bool object_kept = false;
    // The new name is not known beyond its prefix, so the object is recognised by its content; one
    // match among the files is enough.
    for (const auto &file : files_below(node)) {
        object_kept = object_kept || (file.rfind("unrecorded-", 0) == 0 &&
                                      file_text(node / file) == "lost record");
    }
    EXPECT_TRUE(object_kept) << "the object whose record was lost is kept aside, not removed";
    EXPECT_EQ(upload(1, "lost.txt", {"again"}), 200);
}

// A file that cannot even be looked at (a permission or a disk failure; here a link to itself)
// is not known to be lost: its record is set aside with it, and neither is deleted.
TEST_F(PersistenceTest, RecordWhoseFileCannotBeCheckedIsSetAsideAndTheFileKept) {
    ASSERT_EQ(upload(1, "unreadable.txt", {"cannot be checked"}), 200);
    ASSERT_EQ(upload(1, "kept.txt", {"stays"}), 200);
    const auto file = *service_->node(1).object_file(alice, "unreadable.txt");
    stop();
    std::filesystem::remove(file);
    // The link's target is its own name in the same folder, so following it loops and fails with
    // an error other than "no such file".
    std::filesystem::create_symlink(file.filename(), file);

    // The first run sets the record aside. The second finds a file without a live record and must
    // still leave it alone, which a single run would not show.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        start();
        EXPECT_EQ(keys(1), std::vector<std::string>{"kept.txt"});
        EXPECT_TRUE(std::filesystem::is_symlink(file)) << "the file is not removed as an orphan";
        stop();
    }
    const auto &log = log_.text();
    EXPECT_NE(log.find("cannot check objects/" + file.filename().string()), std::string::npos)
        << log;
    EXPECT_EQ(log.find("dropping the key unreadable.txt"), std::string::npos) << log;

    wendrake::service::Database db = wendrake::service::Database::open(
        config_.data_dir / "nodes" / "1" / "store.db", log_.sink());
    auto aside = db.prepare("SELECT folder, record FROM set_aside WHERE file = ?");
    aside.bind(1, file.filename().string());
    ASSERT_TRUE(aside.step());
    EXPECT_EQ(aside.text(0), "objects");
    // The record is kept as JSON with its old fields; 17 is the length of "cannot be checked".
    const auto record = nlohmann::json::parse(aside.text(1));
    EXPECT_EQ(record.at("key"), "unreadable.txt");
    EXPECT_EQ(record.at("account"), alice);
    EXPECT_EQ(record.at("size"), 17);
}

// Folders of the previous release: the same tables at schema version 0, without the password
// generation.
TEST_F(PersistenceTest, DatabasesOfTheEarlierReleaseAreMigratedAndLaterOnesRefused) {
    stop();
    config_.data_dir = data_.path() / "old";
    std::filesystem::create_directories(config_.data_dir);
    {
        // The braces close this handle before start() opens the same file.
        auto old = wendrake::service::Database::open(config_.data_dir / "accounts.db", log_.sink());
        old.exec("CREATE TABLE accounts(email TEXT PRIMARY KEY, password TEXT NOT NULL)");
        old.prepare("INSERT INTO accounts VALUES(?, ?)")
            .bind(1, "old@example.com")
            .bind(2, "pw")
            .run();
    }
    start();
    EXPECT_FALSE(login("old@example.com", "pw").empty()) << "the account of the old folder";
    ASSERT_EQ(upload(1, "x.txt", {"x"}), 200);
    stop();
    for (const auto &file :
         {config_.data_dir / "accounts.db", config_.data_dir / "nodes" / "1" / "store.db"}) {
        SCOPED_TRACE(file);
        auto db = wendrake::service::Database::open(file, log_.sink());
        auto version = db.prepare("PRAGMA user_version");
        ASSERT_TRUE(version.step());
        EXPECT_EQ(version.number(0), 2);
        db.exec("PRAGMA user_version = 3");
        EXPECT_THROW(StorageService(config_, log_.sink()), std::exception)
            << "a later release's database is not written";
        // Put back at once: otherwise the next pass would throw because of this file instead of
        // its own, and the start() after the loop would fail.
        db.exec("PRAGMA user_version = 2");
    }
    start();
    EXPECT_EQ(keys(1), std::vector<std::string>{"x.txt"});
}

}  // namespace
}  // namespace service_testing
