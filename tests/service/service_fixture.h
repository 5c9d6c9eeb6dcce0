#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "service/storage_service.h"
#include "service_process.h"

namespace service_testing {

using wendrake::service::ServiceConfig;
using wendrake::service::StorageService;

// The bcrypt text the client would send for `password`, with a fresh salt and the client's cost.
std::string bcrypt(const std::string &password, int cost = 10);

std::string md5_hex(const std::string &bytes);
std::string sha256_hex(const std::string &bytes);

// `size` bytes that are not all alike and that hold pieces of the multipart framing, which a
// parser must not take for the end of the part.
std::string tricky_bytes(std::size_t size, unsigned seed);

// A multipart/form-data body with one part per entry of `contents`, framed as the client does.
std::string multipart_body(const std::vector<std::string> &contents);
extern const char multipart_type[];

std::string file_text(const std::filesystem::path &file);

// Every file below `dir`, as paths relative to it.
std::set<std::string> files_below(const std::filesystem::path &dir);

// The log lines a service wrote.
class LogCapture {
  public:
    wendrake::service::LogSink sink();
    std::string text() const;

  private:
    struct Lines {
        std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A temporary folder that is removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// An HTTPS client that trusts the service's authority, verifies the peer and sends request
// targets exactly as given.
std::unique_ptr<httplib::SSLClient> https_client(const wendrake::service::Endpoint &endpoint,
                                                 const std::filesystem::path &authority);

// The account every ServiceTest has.
inline constexpr char alice[] = "alice@example.com";
inline constexpr char alice_password[] = "correct horse battery";

// The token a login at `account` gets; empty when the login is refused or fails.
std::string login_at(const wendrake::service::Endpoint &account,
                     const std::filesystem::path &authority, const std::string &email,
                     const std::string &password);

// One run of the service executable with one node, ready, with alice signed in.
struct ExecutableRun {
    wendrake::service::Endpoint account;
    wendrake::service::Endpoint node;
    std::string token;
};

// Reads up to the ready line; none when the service ends first. The token is left empty.
std::optional<ExecutableRun> wait_ready(ServiceProcess &service);

// Reads the ready line and signs alice in; none when that fails.
std::optional<ExecutableRun> sign_in(ServiceProcess &service,
                                     const std::filesystem::path &authority);

// A service on free ports of the loopback addresses, with alice's account.
class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest();
    void TearDown() override;

    // (Re)starts the service on the same data folder with the configuration as it stands.
    void start();
    void stop();

    std::string login(const std::string &email = alice,
                      const std::string &password = alice_password);
    httplib::Headers bearer(const std::string &token) const;

    std::unique_ptr<httplib::SSLClient> account_client() const;
    std::unique_ptr<httplib::SSLClient> node_client(unsigned node) const;

    // The upload steps as the client takes them, on node `node`, for a percent-encoded name.
    std::string create_upload(unsigned node, const std::string &encoded_name);
    httplib::Result put_part(unsigned node, const std::string &encoded_name,
                             const std::string &upload_id, unsigned number,
                             const std::string &bytes);
    httplib::Result complete(unsigned node, const std::string &encoded_name,
                             const std::string &upload_id, const nlohmann::json &parts);
    std::vector<std::string> keys(unsigned node);
    // Uploads `parts` as one object and returns the completion's status.
    int upload(unsigned node, const std::string &encoded_name,
               const std::vector<std::string> &parts);
    // The bytes of alice's object `key` as the node keeps them.
    std::string stored_bytes(unsigned node, const std::string &key);

    TempDir data_;
    ServiceConfig config_;
    LogCapture log_;
    std::unique_ptr<StorageService> service_;
    std::string token_;                     // alice's, from the login start() makes
    std::filesystem::path alice_added_to_;  // the data folder start() added alice to
};

}  // namespace service_testing
