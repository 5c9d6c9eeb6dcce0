#include "service_fixture.h"

namespace service_testing {
namespace {

std::string replace_id(std::string text, const std::string &id) {
    for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) {
        text.replace(at, 4, id);
    }
    return text;
}

constexpr std::size_t part_limit = 1024;

// Each test opens an upload for "doc.bin" on node 1 and sends its part 1, "original".
class NodeInputTest : public ServiceTest {
  protected:
    void SetUp() override {
        config_.max_part_bytes = part_limit;
        start();
        id_ = create_upload(1, "doc.bin");
        ASSERT_EQ(put_part(1, "doc.bin", id_, 1, "original")->status, 200);
        files_before_ = files_below(config_.data_dir / "nodes");
    }

    // Nothing that was refused has left a trace: the upload still holds its part 1 unchanged
    // and completes with it.
    void expect_upload_untouched() {
        EXPECT_EQ(files_below(config_.data_dir / "nodes"), files_before_);
        EXPECT_TRUE(keys(1).empty());
        const auto reply =
            complete(1, "doc.bin", id_, {{{"part_number", 1}, {"etag", md5_hex("original")}}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(stored_bytes(1, "doc.bin"), "original");
    }

    std::string id_;
    std::set<std::string> files_before_;
};

struct PartRefusal {
    const char *name;
    const char *target;  // "{id}" stands for the open upload's id
    const char *content_type;
    std::string body;
    int status;
};

class PartRefusalTest : public NodeInputTest, public ::testing::WithParamInterface<PartRefusal> {};

TEST_P(PartRefusalTest, LeavesTheUploadUntouched) {
    const PartRefusal &row = GetParam();
    const auto reply = node_client(1)->Put(replace_id(row.target, id_), bearer(token_), row.body,
                                           row.content_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, row.status);
    expect_upload_untouched();
}

const std::string one_part = multipart_body({"replacement"});
const std::string part1 = "/mp/doc.bin?upload_id={id}&part_number=1";

INSTANTIATE_TEST_SUITE_P(
    Refusals, PartRefusalTest,
    ::testing::Values(
        PartRefusal{"unknown_upload_id",
                    "/mp/doc.bin?upload_id=00000000000000000000000000000000&part_number=1",
                    multipart_type, one_part, 404},
        PartRefusal{"upload_of_another_name", "/mp/other.bin?upload_id={id}&part_number=1",
                    multipart_type, one_part, 400},
        PartRefusal{"no_upload_id", "/mp/doc.bin?part_number=1", multipart_type, one_part, 400},
        PartRefusal{"upload_id_twice", "/mp/doc.bin?upload_id={id}&upload_id=x&part_number=1",
                    multipart_type, one_part, 400},
        PartRefusal{"no_part_number", "/mp/doc.bin?upload_id={id}", multipart_type, one_part, 400},
        PartRefusal{"part_number_zero", "/mp/doc.bin?upload_id={id}&part_number=0", multipart_type,
                    one_part, 400},
        PartRefusal{"part_number_10001", "/mp/doc.bin?upload_id={id}&part_number=10001",
                    multipart_type, one_part, 400},
        PartRefusal{"part_number_leading_zero", "/mp/doc.bin?upload_id={id}&part_number=01",
                    multipart_type, one_part, 400},
        PartRefusal{"part_number_negative", "/mp/doc.bin?upload_id={id}&part_number=-1",
                    multipart_type, one_part, 400},
        PartRefusal{"part_number_not_decimal", "/mp/doc.bin?upload_id={id}&part_number=1e0",
                    multipart_type, one_part, 400},
        PartRefusal{"two_parts", part1.c_str(), multipart_type,
                    multipart_body({"replacement", "more"}), 400},
        PartRefusal{"no_part", part1.c_str(), multipart_type, multipart_body({}), 400},
        PartRefusal{"unterminated_multipart", part1.c_str(), multipart_type,
                    one_part.substr(0, one_part.size() - 30), 400},
        PartRefusal{"raw_body", part1.c_str(), "application/octet-stream", "replacement", 400},
        PartRefusal{"part_over_the_limit", part1.c_str(), multipart_type,
                    multipart_body({std::string(part_limit + 1, 'x')}), 413}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeInputTest, PartAtTheLimitIsTaken) {
    const std::string bytes(part_limit, 'y');
    const auto reply = put_part(1, "doc.bin", id_, 2, bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply->body).at("etag"), md5_hex(bytes));
}

struct PathTrick {
    const char *name;
    std::string segment;  // as it stands in the request target
};

class PathTrickTest : public NodeInputTest, public ::testing::WithParamInterface<PathTrick> {};

TEST_P(PathTrickTest, IsRefusedOnEveryNodeRequest) {
    const std::string &segment = GetParam().segment;
    auto client = node_client(1);
    const struct {
        const char *step;
        const char *method;
        std::string target;
        std::string body;
        const char *content_type;
    } requests[] = {
        {"create", "POST",
         "/mp/" + segment + "?file=" + segment + "&content_type=NoneType&upload_id", "", ""},
        {"part", "PUT", "/mp/" + segment + "?upload_id=" + id_ + "&part_number=1",
         multipart_body({"sneaky"}), multipart_type},
        {"complete", "POST",
         "/mp/" + segment + "?file=" + segment + "&content_type=NoneType&upload_id=" + id_,
         R"({"parts": [{"part_number": 1, "etag": ")" + md5_hex("original") + R"("}]})", ""},
        {"raw", "PUT", "/raw/" + segment, "sneaky", "application/octet-stream"},
    };
    for (const auto &request : requests) {
        SCOPED_TRACE(request.step);
        const auto reply =
            std::string(request.method) == "POST"
                ? client->Post(request.target, bearer(token_), request.body, request.content_type)
                : client->Put(request.target, bearer(token_), request.body, request.content_type);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
    }
    expect_upload_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Names, PathTrickTest,
    ::testing::Values(PathTrick{"empty", ""}, PathTrick{"dot", "."}, PathTrick{"dot_dot", ".."},
                      PathTrick{"encoded_dot_dot", "%2E%2E"}, PathTrick{"nul", "doc%00.bin"},
                      PathTrick{"broken_escape", "doc%G1.bin"},
                      PathTrick{"cut_escape", "doc.bin%2"}, PathTrick{"not_utf8", "doc%C3%28.bin"},
                      PathTrick{"overlong_slash", "..%C0%AFescape"},
                      PathTrick{"utf16_surrogate", "doc%ED%A0%80.bin"},
                      PathTrick{"too_long", std::string(1025, 'n')}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeInputTest, FileParameterMustNameThePath) {
    const auto reply = node_client(1)->Post(
        "/mp/doc.bin?file=other.bin&content_type=NoneType&upload_id=" + id_, bearer(token_),
        R"({"parts": [{"part_number": 1, "etag": ")" + md5_hex("original") + R"("}]})", "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    expect_upload_untouched();
}

TEST_F(NodeInputTest, EveryNodeRequestNeedsAValidTokenAndKeepsTheConnectionUsable) {
    auto client = node_client(1);
    client->set_keep_alive(true);
    const std::string part_body = multipart_body({tricky_bytes(64 << 10, 6)});
    const struct {
        const char *name;
        const char *method;
        std::string target;
        std::string body;
        const char *content_type;
    } requests[] = {
        {"listing", "GET", "/nixls", "", ""},
        {"create", "POST", "/mp/new.bin?file=new.bin&content_type=NoneType&upload_id", "", ""},
        {"part", "PUT", "/mp/doc.bin?upload_id=" + id_ + "&part_number=1", part_body,
         multipart_type},
        {"unreadable part", "PUT", "/mp/doc.bin?upload_id=" + id_ + "&part_number=1",
         part_body.substr(0, part_body.size() / 2), multipart_type},
        {"complete", "POST", "/mp/doc.bin?file=doc.bin&content_type=NoneType&upload_id=" + id_,
         R"({"parts": [{"part_number": 1, "etag": ")" + md5_hex("original") + R"("}]})", ""},
        {"raw", "PUT", "/raw/doc.bin", tricky_bytes(256 << 10, 7), "application/octet-stream"},
        {"unknown path", "GET", "/elsewhere", "", ""},
        {"unknown upload path", "PUT", "/elsewhere/doc.bin", "bytes", "application/octet-stream"},
    };
    const httplib::Headers refused_headers[] = {
        {}, bearer(std::string(64, '0')), {{"Authorization", token_}}};
    for (const auto &request : requests) {
        for (const auto &headers : refused_headers) {
            SCOPED_TRACE(request.name);
            const std::string method = request.method;
            const auto reply =
                method == "GET" ? client->Get(request.target, headers)
                : method == "POST"
                    ? client->Post(request.target, headers, request.body, request.content_type)
                    : client->Put(request.target, headers, request.body, request.content_type);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 401);
            const auto next = client->Get("/nixls", bearer(token_));
            ASSERT_TRUE(next) << "the connection is still usable";
            EXPECT_EQ(next->status, 200);
        }
    }
    const auto unknown = client->Get("/elsewhere", bearer(token_));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404) << "with a token the truth comes out";
    expect_upload_untouched();
}

}  // namespace
}  // namespace service_testing
