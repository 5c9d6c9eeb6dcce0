/*
 * Uploads objects under keys that look like paths and checks that the service keeps each key as
 * plain bytes. The fixture starts the executable, takes the ports and the demo password from its
 * output, and logs in for the token that each node request carries. An upload then runs through
 * create(), part() and complete() in that order, tied together by the upload id. Results are
 * checked from three sides: the node's listing, its database and object files, and the names found
 * on disk.
 */
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "service_fixture.h"
#include "service_process.h"

namespace service_testing {
namespace {

// As the client writes a key into the path and the file parameter: every byte but the letters,
// the digits and "-._~" as %XX, so a "/" travels as %2F.
std::string client_encoded(const std::string &key) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : key) {
        // std::isalnum is undefined for negative values, and a plain char may be negative for
        // bytes from 0x80 up. The shift below needs the unsigned value too.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            // High half first: byte 0xC3 becomes "%C3", and "/" (0x2F) becomes "%2F".
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0f];
        }
    }
    return encoded;
}

// The service executable with the demo account and one node, shared by the tests of this file;
// every upload is the demo account's.
class NestedKeysTest : public ::testing::Test {
  protected:
    // GoogleTest calls this once per suite, and the derived suites inherit it, so each suite gets
    // a fresh service and data folder. Tests within one suite share them and see each other's
    // objects, which is why they use different keys or look only for their own.
    static void SetUpTestSuite() {
        // Has to come first, because data() and authority() are built from temp_.
        temp_ = new TempDir;
        process_ = new ServiceProcess({"--data", data().string(), "--account-port", "0",
                                       "--node-port", "0", "--nodes", "1", "--demo"},
                                      "", temp_->path() / "stderr.txt");
        std::string password;
        std::optional<std::string> line;
        // Reads up to the ready line and keeps the password seen on the way. If the output ends
        // early, `line` is empty and the assertion shows the log.
        while ((line = process_->line()) && !after(*line, "ready: ")) {
            password =
                after(*line, "demo account: demo@wendrake.local password: ").value_or(password);
        }
        ASSERT_TRUE(line) << file_text(temp_->path() / "stderr.txt");
        // "ready: account https://127.0.0.1:PORT nodes 127.0.0.2:PORT"
        const std::string account_mark = "https://127.0.0.1:";
        const std::string node_mark = " nodes 127.0.0.2:";
        const std::size_t account_at = line->find(account_mark);
        const std::size_t node_at = line->find(node_mark);
        ASSERT_TRUE(account_at != std::string::npos && node_at != std::string::npos) << *line;
        // std::stoi stops at the first character that is not a digit, so the text after the
        // account port does no harm.
        account_ = {"127.0.0.1", static_cast<std::uint16_t>(
                                     std::stoi(line->substr(account_at + account_mark.size())))};
        node_ = {"127.0.0.2",
                 static_cast<std::uint16_t>(std::stoi(line->substr(node_at + node_mark.size())))};
        const auto reply =
            https_client(account_, authority())
                ->Post("/api/accounts/login", httplib::Params{{"email", "demo@wendrake.local"},
                                                              {"password", bcrypt(password)}});
        ASSERT_TRUE(reply && reply->status == 200);
        // This one token from the account side serves as the bearer token for the node requests in
        // all the tests.
        token_ =
            nlohmann::json::parse(reply->body).at("data").at("refresh_token").get<std::string>();
    }

    // The process must be gone before its folder is: wait() returns after the service has stopped,
    // and temp_ is deleted last.
    static void TearDownTestSuite() {
        process_->signal(SIGTERM);
        process_->wait();
        delete process_;
        delete temp_;
    }

    static std::filesystem::path data() { return temp_->path() / "data"; }
    static std::filesystem::path authority() { return data() / "tls" / "ca.pem"; }

    // Makes a new client, and so a new connection, for each call. The temporary lives until the
    // end of the full expression, which covers a chained request such as node()->Get(...).
    std::unique_ptr<httplib::SSLClient> node() const { return https_client(node_, authority()); }
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token_}}; }

    // The three steps as the client takes them, with `path` and `file` as they stand in the
    // request target.
    httplib::Result create(const std::string &path, const std::string &file) const {
        // Here upload_id stands without a value, as no upload exists yet. The reply brings the id
        // that part() and complete() send back.
        return node()->Post("/mp/" + path + "?file=" + file + "&content_type=NoneType&upload_id",
                            bearer(), "", "");
    }
    // `path` goes into the target as given, so the caller encodes it. Part numbers start at 1.
    httplib::Result part(const std::string &path, const std::string &id, unsigned number,
                         const std::string &bytes) const {
        return node()->Put(
            "/mp/" + path + "?upload_id=" + id + "&part_number=" + std::to_string(number), bearer(),
            multipart_body({bytes}), multipart_type);
    }
    httplib::Result complete(const std::string &path, const std::string &file,
                             const std::string &id, const std::vector<std::string> &etags) const {
        nlohmann::json parts = nlohmann::json::array();
        // Numbers the parts by their place, so the etags must be in upload order: etags[0] belongs
        // to part 1.
        for (std::size_t i = 0; i < etags.size(); ++i) {
            parts.push_back({{"part_number", i + 1}, {"etag", etags[i]}});
        }
        return node()->Post(
            "/mp/" + path + "?file=" + file + "&content_type=NoneType&upload_id=" + id, bearer(),
            nlohmann::json{{"parts", parts}}.dump(), "");
    }

    // The keys as the node lists them, decoded from JSON and in the order of the reply. A reply
    // without "links" or "key" makes at() throw, which fails the calling test.
    std::vector<std::string> keys() const {
        const auto reply = node()->Get("/nixls", bearer());
        EXPECT_TRUE(reply && reply->status == 200);
        std::vector<std::string> listed;
        const auto body = nlohmann::json::parse(reply->body);
        for (const auto &link : body.at("links")) {
            listed.push_back(link.at("key").get<std::string>());
        }
        return listed;
    }

    // The content of the demo account's object `key`, read through the node's records.
    static std::optional<std::string> stored(const std::string &key) {
        sqlite3 *db = nullptr;
        std::optional<std::string> content;
        // Opened for reading only, since the running service is using the same database.
        if (sqlite3_open_v2((data() / "nodes" / "1" / "store.db").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *select = nullptr;
            sqlite3_prepare_v2(db, "SELECT file FROM objects WHERE account = ? AND key = ?", -1,
                               &select, nullptr);
            sqlite3_bind_text(select, 1, "demo@wendrake.local", -1, SQLITE_STATIC);
            // The length is passed explicitly so that the key is matched by its full byte count.
            // SQLITE_STATIC makes no copy, which is fine because the key outlives the statement.
            sqlite3_bind_text(select, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            if (sqlite3_step(select) == SQLITE_ROW) {
                // The name from the row must be used before sqlite3_finalize, which frees the
                // text. Without a row the result stays empty, so a missing object differs from an
                // object without content.
                content = file_text(data() / "nodes" / "1" / "objects" /
                                    reinterpret_cast<const char *>(sqlite3_column_text(select, 0)));
            }
            sqlite3_finalize(select);
        }
        // Needed after a failed open as well, because SQLite usually hands out a handle even then;
        // closing a null handle does nothing.
        sqlite3_close(db);
        return content;
    }

    // A key never names a file: the node holds its records and files under generated names,
    // and nothing appears beside the data folder but the log.
    static void expect_only_generated_names() {
        const auto generated = [](const std::string &file) {
            // The -wal and -shm files belong to SQLite's write-ahead log and may stand beside the
            // database while it is open.
            if (file == "store.db" || file == "store.db-wal" || file == "store.db-shm") {
                return true;
            }
            for (const std::string folder : {"objects/", "parts/"}) {
                // True when the name starts with the folder. What follows must be 32 lower-case
                // hex digits, so a further "/" fails too: no folder may appear below objects/ or
                // parts/.
                if (file.rfind(folder, 0) == 0) {
                    const std::string name = file.substr(folder.size());
                    return name.size() == 32 &&
                           name.find_first_not_of("0123456789abcdef") == std::string::npos;
                }
            }
            return false;
        };
        for (const auto &file : files_below(data() / "nodes" / "1")) {
            EXPECT_TRUE(generated(file)) << file;
        }
        // Catches a key that climbed out: "../../escape" taken as a path from nodes/1/objects
        // would land here as nodes/escape.
        for (const auto &item : std::filesystem::directory_iterator(data() / "nodes")) {
            EXPECT_EQ(item.path().filename().string(), "1");
        }
        for (const auto &item : std::filesystem::directory_iterator(temp_->path())) {
            const std::string name = item.path().filename().string();
            EXPECT_TRUE(name == "data" || name == "stderr.txt") << name;
        }
    }

    // Static because SetUpTestSuite runs without a test object. The first two are pointers so that
    // TearDownTestSuite can set the order in which they are destroyed.
    static TempDir *temp_;
    static ServiceProcess *process_;
    static wendrake::service::Endpoint account_;
    static wendrake::service::Endpoint node_;
    static std::string token_;
};

TempDir *NestedKeysTest::temp_ = nullptr;
ServiceProcess *NestedKeysTest::process_ = nullptr;
wendrake::service::Endpoint NestedKeysTest::account_;
wendrake::service::Endpoint NestedKeysTest::node_;
std::string NestedKeysTest::token_;

TEST_F(NestedKeysTest, TheDemoAccountStartsWithATree) {
    const auto listed = keys();
    const std::vector<std::string> demo = {"docs/welcome.txt", "docs/img/wendrake.svg",
                                           "photos/2026/summer/fjord.txt"};
    for (const auto &key : demo) {
        // Looks for each key instead of comparing the whole list, since other tests of this suite
        // add objects to the same account.
        EXPECT_NE(std::find(listed.begin(), listed.end(), key), listed.end()) << key;
        EXPECT_TRUE(stored(key).has_value()) << key;
    }
}

struct NestedKey {
    const char *name;
    std::string key;
    // How the key stands in the path and the file parameter; empty: as the client writes it.
    std::string written = {};
};

// Takes the parameter through WithParamInterface because NestedKeysTest already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class NestedKeyTest : public NestedKeysTest, public ::testing::WithParamInterface<NestedKey> {};

TEST_P(NestedKeyTest, IsStoredAndListedAsItWasSent) {
    const NestedKey &row = GetParam();
    // The same written form goes into the path and the file parameter, in each of the three steps.
    const std::string written = row.written.empty() ? client_encoded(row.key) : row.written;
    const auto created = create(written, written);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    const std::string id = nlohmann::json::parse(created->body).at("upload_id");
    std::vector<std::string> etags;
    // Two parts, so that joining them is tested as well. etags.size() + 1 gives part number 1,
    // then 2, as each etag is added.
    for (const std::string &bytes : {"first part of " + row.key, std::string("; the second")}) {
        const auto sent = part(written, id, static_cast<unsigned>(etags.size() + 1), bytes);
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->status, 200) << sent->body;
        etags.push_back(nlohmann::json::parse(sent->body).at("etag").get<std::string>());
    }
    const auto completed = complete(written, written, id, etags);
    ASSERT_TRUE(completed);
    ASSERT_EQ(completed->status, 200) << completed->body;
    // The reply must name the decoded key, not the form it was sent in.
    EXPECT_EQ(nlohmann::json::parse(completed->body).at("key"), row.key);

    const auto listed = keys();
    // Exactly one entry: the key is neither missing nor listed twice.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), row.key), 1);
    EXPECT_EQ(stored(row.key), "first part of " + row.key + "; the second");
    expect_only_generated_names();
}

// Keys that a file system would read as paths are names like any other here: stored under
// generated file names, listed byte for byte, never resolved nor merged with another key.
INSTANTIATE_TEST_SUITE_P(
    Keys, NestedKeyTest,
    ::testing::Values(
        NestedKey{"three_levels", "docs/img/a.png"},
        NestedKey{"sixty_levels",
                  [] {
                      // Sixty folder levels and a leaf, far deeper than the other keys.
                      std::string key;
                      for (int level = 0; level < 60; ++level) {
                          key += "level " + std::to_string(level) + "/";
                      }
                      return key + "leaf.bin";
                  }()},
        NestedKey{"at_the_length_bound",
                  [] {
                      std::string key;
                      // Grows by 2 bytes from 0, so it stops at exactly 1022. With "zz" the key
                      // has 1024 bytes, the longest that is accepted; the refused row below has
                      // 1025.
                      while (key.size() < 1022) {
                          key += "a/";
                      }
                      return key + "zz";
                  }()},
        NestedKey{"blanks_and_letters_beyond_ascii",
                  "Fotos 2026/\xc3\x85lesund/hav og fjell \xe2\x80\x94 \xe6\x97\xa5.jpg"},
        NestedKey{"slashes_as_they_are_in_the_path", "docs/txt/b.txt", "docs/txt/b.txt"},
        NestedKey{"dot_dot_component", "a/../b"},
        NestedKey{"climbing_out_of_the_folder", "../../escape"},
        NestedKey{"climbing_out_as_they_are_in_the_path", "../escape", "../escape"},
        NestedKey{"dot_component", "a/./b"}, NestedKey{"leading_slash", "/a"},
        NestedKey{"absolute_path", "/etc/passwd"}, NestedKey{"doubled_slash", "a//b"},
        NestedKey{"trailing_slash", "a/"}, NestedKey{"only_a_slash", "/"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NestedKeysTest, OddKeysStayApartFromTheKeysTheyWouldResolveTo) {
    // "a//b", "a/./b" and "a/../a/b" would all be "a/b" as paths.
    const std::vector<std::string> names = {"a/b", "a//b", "a/./b", "a/../a/b", "a/b/"};
    // All the keys are uploaded before any is read back. If two of them shared a record, the later
    // upload would replace the earlier content, and the second loop would find the wrong text.
    for (const auto &key : names) {
        const std::string written = client_encoded(key);
        const auto created = create(written, written);
        ASSERT_TRUE(created && created->status == 200);
        const std::string id = nlohmann::json::parse(created->body).at("upload_id");
        const auto sent = part(written, id, 1, "content of " + key);
        ASSERT_TRUE(sent && sent->status == 200);
        const auto done =
            complete(written, written, id,
                     {nlohmann::json::parse(sent->body).at("etag").get<std::string>()});
        ASSERT_TRUE(done && done->status == 200);
    }
    for (const auto &key : names) {
        EXPECT_EQ(stored(key), "content of " + key) << key;
    }
}

TEST_F(NestedKeysTest, ASlashAsItIsAndEncodedNameTheSameKey) {
    // The two forms are mixed on purpose, within one request and from step to step. The upload
    // goes through only if both decode to "mixed/form.txt" before they are compared.
    const auto created = create("mixed/form.txt", "mixed%2Fform.txt");
    ASSERT_TRUE(created && created->status == 200);
    const std::string id = nlohmann::json::parse(created->body).at("upload_id");
    const auto sent = part("mixed%2Fform.txt", id, 1, "either way");
    ASSERT_TRUE(sent && sent->status == 200) << (sent ? sent->body : "no reply");
    const auto done = complete("mixed/form.txt", "mixed/form.txt", id,
                               {nlohmann::json::parse(sent->body).at("etag").get<std::string>()});
    ASSERT_TRUE(done && done->status == 200);
    EXPECT_EQ(stored("mixed/form.txt"), "either way");

    // An upload belongs to its key: a part for a neighbour in the tree is refused.
    const auto other = create("mixed%2Fone.txt", "mixed%2Fone.txt");
    ASSERT_TRUE(other && other->status == 200);
    // The id is valid and only the key differs, so the 400 comes from the mismatch between the
    // two.
    const auto wrong =
        part("mixed%2Ftwo.txt",
             nlohmann::json::parse(other->body).at("upload_id").get<std::string>(), 1, "no");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
}

struct RefusedKey {
    const char *name;
    std::string path;  // as it stands in the path and the file parameter
};

class RefusedKeyTest : public NestedKeysTest, public ::testing::WithParamInterface<RefusedKey> {};

TEST_P(RefusedKeyTest, IsRefusedOnCreate) {
    const auto created = create(GetParam().path, GetParam().path);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 400);
    // A refused create must leave nothing behind under a name taken from the key.
    expect_only_generated_names();
}

// Each row breaks one rule once decoded. %C3 opens a two-byte UTF-8 sequence that %28 cannot
// continue. The long key has 1023 + 1 + 1 = 1025 bytes, one over the bound. "%2E%2E" is "..",
// refused as a whole key, although ".." is accepted as one component of a longer key such as
// "a/../b".
INSTANTIATE_TEST_SUITE_P(Keys, RefusedKeyTest,
                         ::testing::Values(RefusedKey{"nul_in_a_component", "docs%2Fa%00b"},
                                           RefusedKey{"not_utf8_in_a_component", "docs%2F%C3%28"},
                                           RefusedKey{"over_the_length_bound",
                                                      std::string(1023, 'a') + "%2Fb"},
                                           RefusedKey{"only_dots", "%2E%2E"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_testing
