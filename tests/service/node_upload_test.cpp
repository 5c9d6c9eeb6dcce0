#include <openssl/evp.h>

#include <future>

#include "raw_connection.h"
#include "service_fixture.h"

namespace service_testing {
namespace {

class NodeUploadTest : public ServiceTest {
  protected:
    void SetUp() override { start(); }

    std::set<std::string> stored_files() const { return files_below(config_.data_dir / "nodes"); }
    std::size_t file_count(const char *folder) const {
        return files_below(config_.data_dir / "nodes" / "1" / folder).size();
    }
};

TEST_F(NodeUploadTest, CompletedUploadIsListedAndHoldsThePartsJoinedInOrder) {
    const std::string name = "my report \xc3\xbc.pdf";
    const std::string encoded = "my%20report%20%C3%BC.pdf";
    const std::vector<std::string> parts = {tricky_bytes(3000, 1), tricky_bytes(1 << 20, 2),
                                            "tail"};
    const std::string id = create_upload(1, encoded);
    nlohmann::json records = nlohmann::json::array();
    for (unsigned n = 1; n <= parts.size(); ++n) {
        const auto reply = put_part(1, encoded, id, n, parts[n - 1]);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        const auto etag = nlohmann::json::parse(reply->body).at("etag");
        EXPECT_EQ(etag, md5_hex(parts[n - 1]));
        records.push_back({{"part_number", n}, {"etag", etag}});
    }
    EXPECT_TRUE(keys(1).empty()) << "an unfinished upload is not listed";

    const auto reply = complete(1, encoded, id, records);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(keys(1), std::vector<std::string>{name});
    EXPECT_TRUE(keys(2).empty()) << "each node keeps its own objects";
    EXPECT_EQ(stored_bytes(1, name), parts[0] + parts[1] + parts[2]);
}

TEST_F(NodeUploadTest, ListingKeepsCreationOrderAndAnUploadAgainReplacesTheContent) {
    for (const char *name : {"b.txt", "a.txt", "c.txt"}) {
        ASSERT_EQ(upload(1, name, {std::string("first ") + name}), 200);
    }
    ASSERT_EQ(upload(1, "a.txt", {"second", " a"}), 200);
    EXPECT_EQ(keys(1), (std::vector<std::string>{"b.txt", "a.txt", "c.txt"}));
    EXPECT_EQ(stored_bytes(1, "a.txt"), "second a");
    EXPECT_EQ(file_count("objects"), 3u) << "the replaced object is gone";
    EXPECT_EQ(file_count("parts"), 0u) << "the parts of completed uploads are gone";
}

TEST_F(NodeUploadTest, LongListingComesInChunksAsTheSameJsonAndOnlyTheAccountsOwn) {
    auto &store = service_->node(1);
    nlohmann::json links = nlohmann::json::array();
    // Control bytes are written six times larger in JSON: these make a reply of many pieces.
    for (int i = 0; i < 24; ++i) {
        const std::string key = std::string(1000, '\x01') + std::to_string(i) + " \"q\"";
        store.complete(alice, key, store.create_upload(alice, key), {});
        links.push_back({{"key", key}});
    }
    service_->accounts().add("bob@example.com", "bob's password");
    const std::string bob = login("bob@example.com", "bob's password");
    store.complete("bob@example.com", "bob.txt", store.create_upload("bob@example.com", "bob.txt"),
                   {});

    const auto reply = node_client(1)->Get("/nixls", bearer(token_));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(reply->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_GT(reply->body.size(), 24u * 6000);
    EXPECT_EQ(reply->body, nlohmann::json({{"links", links}}).dump())
        << "the same bytes as the whole document dumped at once";

    const auto bobs = node_client(1)->Get("/nixls", bearer(bob));
    ASSERT_TRUE(bobs);
    EXPECT_EQ(bobs->body, R"({"links":[{"key":"bob.txt"}]})");
    const auto empty = node_client(2)->Get("/nixls", bearer(bob));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, R"({"links":[]})");
}

TEST_F(NodeUploadTest, PartsMayComeInAnyOrderAndBeSentAgain) {
    const std::string id = create_upload(1, "x.bin");
    ASSERT_EQ(put_part(1, "x.bin", id, 2, "two")->status, 200);
    ASSERT_EQ(put_part(1, "x.bin", id, 1, "first try")->status, 200);
    ASSERT_EQ(put_part(1, "x.bin", id, 1, "one")->status, 200);
    const auto reply = complete(1, "x.bin", id,
                                {{{"part_number", 1}, {"etag", md5_hex("one")}},
                                 {{"part_number", 2}, {"etag", md5_hex("two")}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(stored_bytes(1, "x.bin"), "onetwo");
}

// The Content-MD5 of `bytes`: the base64 of their MD5.
std::string content_md5(const std::string &bytes) {
    const std::string hex = md5_hex(bytes);
    unsigned char digest[16];
    for (std::size_t i = 0; i < 16; ++i) {
        digest[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    unsigned char text[25] = {};
    EVP_EncodeBlock(text, digest, 16);
    return reinterpret_cast<const char *>(text);
}

struct DigestCase {
    const char *name;
    std::string header;  // the Content-MD5 sent with the bytes "two"
    int status;
    std::string refusal;  // a piece of the refusal's body
};

void PrintTo(const DigestCase &row, std::ostream *out) {
    *out << row.name;
}

class PartDigestTest : public NodeUploadTest, public ::testing::WithParamInterface<DigestCase> {};

// A part sent again replaces the first one only when its bytes are the ones its Content-MD5
// names; a refused part leaves the first one as it was.
TEST_P(PartDigestTest, KeepsAPartOnlyWhenItsContentMd5Holds) {
    const DigestCase &c = GetParam();
    const std::string id = create_upload(1, "checked.bin");
    ASSERT_EQ(put_part(1, "checked.bin", id, 1, "one")->status, 200);
    httplib::Headers headers = bearer(token_);
    headers.emplace("Content-MD5", c.header);
    const auto reply = node_client(1)->Put("/mp/checked.bin?upload_id=" + id + "&part_number=1",
                                           headers, multipart_body({"two"}), multipart_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    const std::string kept = c.status == 200 ? "two" : "one";
    if (c.status == 200) {
        EXPECT_EQ(nlohmann::json::parse(reply->body).at("etag"), md5_hex("two"));
    } else {
        EXPECT_NE(reply->body.find(c.refusal), std::string::npos) << reply->body;
    }
    ASSERT_EQ(
        complete(1, "checked.bin", id, {{{"part_number", 1}, {"etag", md5_hex(kept)}}})->status,
        200);
    EXPECT_EQ(stored_bytes(1, "checked.bin"), kept);
    EXPECT_EQ(file_count("parts"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, PartDigestTest,
                         ::testing::Values(DigestCase{"matching", content_md5("two"), 200, ""},
                                           DigestCase{"of_other_bytes", content_md5("one"), 400,
                                                      "its Content-MD5 says " + md5_hex("one")},
                                           DigestCase{"not_base64", "not an md5 at all!!!!!==", 400,
                                                      "Content-MD5 is not the base64 of an MD5"},
                                           DigestCase{"too_short", "kAFQmDzST7DWlj99KOF/", 400,
                                                      "Content-MD5 is not the base64 of an MD5"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeUploadTest, CompletionWithoutPartsStoresAnEmptyObject) {
    const std::string id = create_upload(2, "empty");
    const auto reply = complete(2, "empty", id, nlohmann::json::array());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(keys(2), std::vector<std::string>{"empty"});
    EXPECT_EQ(stored_bytes(2, "empty"), "");
}

TEST_F(NodeUploadTest, CompletionSentAgainAnswersAsTheFirstButTheUploadTakesNothingMore) {
    const std::string id = create_upload(1, "once");
    ASSERT_EQ(put_part(1, "once", id, 1, "only part")->status, 200);
    const nlohmann::json parts = {{{"part_number", 1}, {"etag", md5_hex("only part")}}};
    const auto first = complete(1, "once", id, parts);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);

    const auto again = complete(1, "once", id, parts);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(stored_bytes(1, "once"), "only part");

    EXPECT_EQ(complete(1, "once", id, nlohmann::json::array())->status, 409)
        << "a different list after success is not taken for a retry";
    EXPECT_EQ(complete(1, "other", id, parts)->status, 404);
    EXPECT_EQ(put_part(1, "once", id, 2, "late")->status, 404);
    EXPECT_EQ(stored_bytes(1, "once"), "only part");
}

TEST_F(NodeUploadTest, UploadsToDifferentNodesAtOnceStayApart) {
    const std::string first = tricky_bytes(512 << 10, 3);
    const std::string second = tricky_bytes(512 << 10, 4);
    auto other = std::async(std::launch::async, [&] {
        return upload(2, "shared.name", {second, second});
    });
    ASSERT_EQ(upload(1, "shared.name", {first, first}), 200);
    ASSERT_EQ(other.get(), 200);
    EXPECT_EQ(stored_bytes(1, "shared.name"), first + first);
    EXPECT_EQ(stored_bytes(2, "shared.name"), second + second);
}

struct EncodedName {
    const char *name;
    const char *encoded;  // as the client writes it into the path
    const char *key;
};

class NameDecodingTest : public NodeUploadTest,
                         public ::testing::WithParamInterface<EncodedName> {};

TEST_P(NameDecodingTest, StoresTheDecodedName) {
    ASSERT_EQ(upload(1, GetParam().encoded, {"content"}), 200);
    EXPECT_EQ(keys(1), std::vector<std::string>{GetParam().key});
    EXPECT_EQ(stored_bytes(1, GetParam().key), "content");
}

INSTANTIATE_TEST_SUITE_P(Names, NameDecodingTest,
                         ::testing::Values(EncodedName{"reserved_characters",
                                                       "a%2Bb%26c%23d%3Fe%25f%3D", "a+b&c#d?e%f="},
                                           EncodedName{"lower_case_escapes", "%c3%a9t%c3%a9",
                                                       "\xc3\xa9t\xc3\xa9"},
                                           EncodedName{"beyond_the_basic_plane", "%F0%9F%93%84.txt",
                                                       "\xf0\x9f\x93\x84.txt"},
                                           EncodedName{"leading_dot", ".hidden", ".hidden"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct CompletionRefusal {
    const char *name;
    // The completion body, given the etags of the two parts that were sent.
    std::string (*body)(const std::string &etag1, const std::string &etag2);
};

class CompletionRefusalTest : public NodeUploadTest,
                              public ::testing::WithParamInterface<CompletionRefusal> {};

TEST_P(CompletionRefusalTest, StoresNothingAndLeavesTheUploadOpen) {
    const std::string id = create_upload(1, "doc.bin");
    ASSERT_EQ(put_part(1, "doc.bin", id, 1, "alpha")->status, 200);
    ASSERT_EQ(put_part(1, "doc.bin", id, 2, "beta")->status, 200);
    const auto files_before = stored_files();

    const auto refused = node_client(1)->Post(
        "/mp/doc.bin?file=doc.bin&content_type=NoneType&upload_id=" + id, bearer(token_),
        GetParam().body(md5_hex("alpha"), md5_hex("beta")), "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(nlohmann::json::parse(refused->body).contains("error"));
    EXPECT_TRUE(keys(1).empty());
    EXPECT_EQ(stored_files(), files_before);

    const auto fixed = complete(1, "doc.bin", id,
                                {{{"part_number", 1}, {"etag", md5_hex("alpha")}},
                                 {{"part_number", 2}, {"etag", md5_hex("beta")}}});
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->status, 200);
    EXPECT_EQ(stored_bytes(1, "doc.bin"), "alphabeta");
}

std::string parts_text(const std::string &records) {
    return R"({"parts": [)" + records + "]}";
}

// A well-formed completion body listing `records` (part number, etag) in the given order.
std::string listed(const std::vector<std::pair<unsigned, std::string>> &records) {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto &[number, etag] : records) {
        parts.push_back({{"part_number", number}, {"etag", etag}});
    }
    return nlohmann::json({{"parts", parts}}).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CompletionRefusalTest,
    ::testing::Values(CompletionRefusal{"part_never_sent",
                                        [](const std::string &e1, const std::string &e2) {
                                            return listed({{1, e1}, {3, e2}});
                                        }},
                      CompletionRefusal{"wrong_etag",
                                        [](const std::string &e1, const std::string &) {
                                            return listed({{1, e1}, {2, std::string(32, '0')}});
                                        }},
                      CompletionRefusal{"etags_swapped",
                                        [](const std::string &e1, const std::string &e2) {
                                            return listed({{1, e2}, {2, e1}});
                                        }},
                      // The same part listed again and again would make an object many times its
                      // upload.
                      CompletionRefusal{"part_listed_twice",
                                        [](const std::string &e1, const std::string &) {
                                            return listed({{1, e1}, {1, e1}});
                                        }},
                      CompletionRefusal{"parts_out_of_order",
                                        [](const std::string &e1, const std::string &e2) {
                                            return listed({{2, e2}, {1, e1}});
                                        }},
                      CompletionRefusal{"more_parts_than_an_upload_holds",
                                        [](const std::string &e1, const std::string &) {
                                            // 10,001 entries in ascending order: more than an
                                            // upload holds.
                                            std::vector<std::pair<unsigned, std::string>> records;
                                            for (unsigned n = 1; n <= 10001; ++n) {
                                                records.emplace_back(n, e1);
                                            }
                                            return listed(records);
                                        }},
                      CompletionRefusal{"part_number_zero",
                                        [](const std::string &e1, const std::string &) {
                                            return parts_text(R"({"part_number": 0, "etag": ")" +
                                                              e1 + R"("})");
                                        }},
                      CompletionRefusal{"part_number_as_text",
                                        [](const std::string &e1, const std::string &) {
                                            return parts_text(R"({"part_number": "1", "etag": ")" +
                                                              e1 + R"("})");
                                        }},
                      CompletionRefusal{"etag_missing",
                                        [](const std::string &, const std::string &) {
                                            return parts_text(R"({"part_number": 1})");
                                        }},
                      CompletionRefusal{"parts_missing",
                                        [](const std::string &, const std::string &) {
                                            return std::string(R"({"part": []})");
                                        }},
                      CompletionRefusal{
                          "not_json",
                          [](const std::string &,
                             const std::string &) { return std::string("parts=1,2"); }}),
    [](const auto &info) { return std::string(info.param.name); });

class DiscardingNodeTest : public NodeUploadTest {
  protected:
    void SetUp() override {
        config_.discard_bodies = true;
        start();
    }
};

TEST_F(DiscardingNodeTest, AnswersEtagsAndCompletesWithoutStoringAnything) {
    const std::vector<std::string> parts = {tricky_bytes(200 << 10, 5), "end"};
    const std::string id = create_upload(1, "bench.bin");
    nlohmann::json records = nlohmann::json::array();
    for (unsigned n = 1; n <= parts.size(); ++n) {
        const auto reply = put_part(1, "bench.bin", id, n, parts[n - 1]);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        EXPECT_EQ(nlohmann::json::parse(reply->body).at("etag"), md5_hex(parts[n - 1]));
        records.push_back({{"part_number", n}, {"etag", md5_hex(parts[n - 1])}});
    }
    const auto wrong =
        complete(1, "bench.bin", id, {{{"part_number", 1}, {"etag", md5_hex(parts[1])}}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400) << "etags are still checked";
    const auto reply = complete(1, "bench.bin", id, records);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(keys(1).empty());
    EXPECT_TRUE(stored_files().empty());
}

TEST_F(NodeUploadTest, RawPutAnswersTheMd5OfTheBodyAndKeepsNothing) {
    const struct {
        std::string body;
        const char *etag;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(1 << 20, 'a'), "7202826a7791073fe2787f0c94603278"},
    };
    for (const auto &row : rows) {
        const auto reply = node_client(1)->Put("/raw/bench.bin", bearer(token_), row.body,
                                               "application/octet-stream");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(nlohmann::json::parse(reply->body).at("etag"), row.etag);
    }
    EXPECT_TRUE(keys(1).empty());
    EXPECT_EQ(file_count("objects") + file_count("parts"), 0u);
}

// curl -T announces its body and waits a while for the go-ahead before sending it.
TEST_F(NodeUploadTest, ABodyAnnouncedWithExpectContinueIsAskedForAtOnce) {
    const auto tls = client_tls(service_->tls_files().authority->string());
    RawConnection connection(service_->node_endpoints().at(0), tls.get(), std::chrono::seconds(10));
    ASSERT_TRUE(connection.ready());
    ASSERT_TRUE(
        connection.send("PUT /raw/bench.bin HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " +
                        token_ + "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(connection.status(), 100);
    ASSERT_TRUE(connection.send("abc"));
    EXPECT_EQ(connection.status(), 200);
}

}  // namespace
}  // namespace service_testing
