/*
 * Runs a storage service inside the test process and talks to it over HTTPS as a client would. A
 * test adjusts config_, calls start(), and from then on the request helpers use the endpoints the
 * service reports and the token in token_; putting another account's token there makes the same
 * helpers act for that account. Helpers that need an answer to go on throw when they do not get
 * it, while put_part() and complete() hand back the raw reply so that a refusal can be checked.
 * Stored files and log lines are read without a request, for checks that replies alone cannot
 * give.
 */
#include "service_fixture.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <random>

#include "service/base/text.h"

namespace service_testing {

// The boundary is spelled out again in tricky_bytes() and multipart_body(); all three must agree,
// or the body cannot be taken apart.
const char multipart_type[] = "multipart/form-data; boundary=wendrake-test-boundary";

std::string bcrypt(const std::string &password, int cost) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, the library draws them itself, so two calls for one password
    // give different texts. Cost 10 makes a salt that starts with "$2b$10$".
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt,
                          sizeof salt)) {
        throw std::runtime_error("crypt_gensalt_rn failed");
    }
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *hash =
        crypt_rn(password.c_str(), salt, data.get(), static_cast<int>(sizeof(crypt_data)));
    if (!hash) {
        throw std::runtime_error("crypt_rn failed");
    }
    // The hash lies inside data, so it is copied into the returned string before data is freed.
    return hash;
}

std::string md5_hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // For MD5 the size comes back as 16, and only that much of the larger buffer is turned into
    // text.
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return wendrake::service::to_hex(digest, size);
}

std::string tricky_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes;
    bytes.reserve(size);
    // Starts of the delimiter, each cut short and followed by a byte that cannot go on with
    // it: a whole delimiter would end the part.
    static const std::string delimiter = "\r\n--wendrake-test-boundary";
    while (bytes.size() < size) {
        if (generator() % 64 == 0) {
            // The delimiter has 26 characters and the length is 1 plus 0 to 24, so at most 25 are
            // taken and never the whole.
            bytes += delimiter.substr(0, 1 + generator() % (delimiter.size() - 1)) + "!";
        } else {
            bytes += static_cast<char>(generator() & 0xff);
        }
    }
    // The last piece can run past the end: at 9 of 10 bytes, up to 26 more may be added, and the
    // surplus is cut off here.
    bytes.resize(size);
    return bytes;
}

// The line break after each content belongs to the delimiter that follows, not to the content.
// With no contents the body is the closing delimiter alone.
std::string multipart_body(const std::vector<std::string> &contents) {
    std::string body;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        body +=
            "--wendrake-test-boundary\r\n"
            "Content-Disposition: form-data; name=\"\"; filename=\"c_" +
            std::to_string(i + 1) +
            "part.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            contents[i] + "\r\n";
    }
    return body + "--wendrake-test-boundary--\r\n";
}

// A file that cannot be opened reads as empty text, not as an error.
std::string file_text(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> files_below(const std::filesystem::path &dir) {
    std::set<std::string> files;
    // Throws when the folder does not exist. Folders are walked but not listed, so a tree without
    // files gives an empty set.
    for (const auto &item : std::filesystem::recursive_directory_iterator(dir)) {
        if (item.is_regular_file()) {
            files.insert(std::filesystem::relative(item.path(), dir).string());
        }
    }
    return files;
}

wendrake::service::LogSink LogCapture::sink() {
    // The sink holds its own share of the lines, so it stays usable even after the LogCapture is
    // gone. The lock keeps lines from different threads whole.
    return [lines = lines_](const std::string &line) {
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->text += line + "\n";
    };
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    return lines_->text;
}

TempDir::TempDir() {
    // mkdtemp() writes the name it chose over the six X in place, so it needs a string it may
    // change.
    std::string pattern = (std::filesystem::temp_directory_path() / "wendrake-service-XXXXXX");
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<httplib::SSLClient> https_client(const wendrake::service::Endpoint &endpoint,
                                                 const std::filesystem::path &authority) {
    auto client = std::make_unique<httplib::SSLClient>(endpoint.host, endpoint.port);
    client->set_ca_cert_path(authority.c_str());
    client->enable_server_certificate_verification(true);
    // Callers pass names that are percent-encoded already, and a second encoding could change the
    // target under test.
    client->set_url_encode(false);
    return client;
}

ServiceTest::ServiceTest() {
    config_.data_dir = data_.path() / "data";
    // Port 0 lets the system choose, so the real ports are known only from the service's endpoints
    // after start().
    config_.account_port = 0;
    config_.node_port = 0;
    config_.node_count = 2;
}

void ServiceTest::TearDown() {
    stop();
}

void ServiceTest::start() {
    // The old service has to be gone before a new one opens the same data folder.
    stop();
    service_ = std::make_unique<StorageService>(config_, log_.sink());
    service_->accounts().add(alice, alice_password);
    service_->start();
    // This is a real request, so it must come after the service listens and the account exists.
    token_ = login();
}

void ServiceTest::stop() {
    service_.reset();
}

std::string ServiceTest::login(const std::string &email, const std::string &password) {
    const httplib::Params form{{"email", email}, {"password", bcrypt(password)}};
    const auto reply = account_client()->Post("/api/accounts/login", form);
    // A wrong password is answered 200 with a false result and gives the empty token below. Any
    // other status, such as 429 for an account held back, throws.
    if (!reply || reply->status != 200) {
        throw std::runtime_error("the login request failed");
    }
    const auto body = nlohmann::json::parse(reply->body);
    return body.at("result").get<bool>() ? body.at("data").at("refresh_token").get<std::string>()
                                         : "";
}

httplib::Headers ServiceTest::bearer(const std::string &token) const {
    return {{"Authorization", "Bearer " + token}};
}

std::unique_ptr<httplib::SSLClient> ServiceTest::account_client() const {
    return https_client(service_->account_endpoint(), *service_->tls_files().authority);
}

std::unique_ptr<httplib::SSLClient> ServiceTest::node_client(unsigned node) const {
    // Nodes count from 1 and endpoints from 0, so node 2 is at index 1.
    return https_client(service_->node_endpoints().at(node - 1), *service_->tls_files().authority);
}

// An upload_id without a value asks for a new upload; complete() posts to the same target with the
// value filled in.
std::string ServiceTest::create_upload(unsigned node, const std::string &encoded_name) {
    const auto reply = node_client(node)->Post(
        "/mp/" + encoded_name + "?file=" + encoded_name + "&content_type=NoneType&upload_id",
        bearer(token_), "", "");
    if (!reply || reply->status != 200) {
        throw std::runtime_error("opening an upload failed");
    }
    return nlohmann::json::parse(reply->body).at("upload_id").get<std::string>();
}

httplib::Result ServiceTest::put_part(unsigned node, const std::string &encoded_name,
                                      const std::string &upload_id, unsigned number,
                                      const std::string &bytes) {
    return node_client(node)->Put("/mp/" + encoded_name + "?upload_id=" + upload_id +
                                      "&part_number=" + std::to_string(number),
                                  bearer(token_), multipart_body({bytes}), multipart_type);
}

httplib::Result ServiceTest::complete(unsigned node, const std::string &encoded_name,
                                      const std::string &upload_id, const nlohmann::json &parts) {
    return node_client(node)->Post("/mp/" + encoded_name + "?file=" + encoded_name +
                                       "&content_type=NoneType&upload_id=" + upload_id,
                                   bearer(token_), nlohmann::json({{"parts", parts}}).dump(), "");
}

std::vector<std::string> ServiceTest::keys(unsigned node) {
    const auto reply = node_client(node)->Get("/nixls", bearer(token_));
    if (!reply || reply->status != 200) {
        throw std::runtime_error("the listing failed");
    }
    const auto body = nlohmann::json::parse(reply->body);
    std::vector<std::string> keys;
    for (const auto &link : body.at("links")) {
        keys.push_back(link.at("key").get<std::string>());
    }
    return keys;
}

int ServiceTest::upload(unsigned node, const std::string &encoded_name,
                        const std::vector<std::string> &parts) {
    const std::string id = create_upload(node, encoded_name);
    // Made an array at once, so that an upload without parts sends an empty list and not null.
    nlohmann::json records = nlohmann::json::array();
    for (unsigned n = 1; n <= parts.size(); ++n) {
        const auto reply = put_part(node, encoded_name, id, n, parts[n - 1]);
        if (!reply || reply->status != 200) {
            throw std::runtime_error("a part upload failed");
        }
        records.push_back(
            {{"part_number", n}, {"etag", nlohmann::json::parse(reply->body).at("etag")}});
    }
    const auto reply = complete(node, encoded_name, id, records);
    return reply ? reply->status : -1;
}

// Looks up alice's object whatever account token_ belongs to; for another account, ask the node's
// object_file() directly.
std::string ServiceTest::stored_bytes(unsigned node, const std::string &key) {
    const auto file = service_->node(node).object_file(alice, key);
    if (!file) {
        throw std::runtime_error("no object " + key);
    }
    return file_text(*file);
}

}  // namespace service_testing
