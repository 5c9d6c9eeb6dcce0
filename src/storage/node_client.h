#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/json.h"
#include "net/text_list.h"
#include "net/transport.h"

// The exchanges with the selected storage node (the client state's gl_ipfs_url), each carrying
// the bearer token. Every call writes its own diagnostic lines and returns a plain result.

// What the create exchange returned: normally a text, but taken in whatever JSON kind it came.
using UploadId = Json;

struct PartRecord {
    long long part_number = 0;
    Json etag;  // exactly as the node sent it
};

// The create exchange waits at most 20 s to connect and 20 s for any byte to move; a part 120 s.
inline const net::TimeLimit kCreateLimit{std::chrono::seconds(20), std::chrono::seconds(20)};
inline const net::TimeLimit kPartLimit{std::chrono::seconds(120), std::chrono::seconds(120)};

std::optional<TextList> list_node_files();

std::optional<UploadId> create_upload(const std::string &file_name, const std::string &content_type,
                                      const net::TimeLimit &limit = kCreateLimit);

// Sends the whole content of the staging file as part `part_number`, named "c_" part number and
// file name, in UTF-8; the file is read and closed before the exchange, so the caller may remove
// it as soon as this returns.
std::optional<Json> put_part(const std::string &file_name, const UploadId &upload_id,
                             long long part_number, const std::string &staging_path,
                             const net::TimeLimit &limit = kPartLimit);
// The same, reading the staging file into `body`: an upload that passes one buffer for all its
// parts holds one chunk in memory, allocated once, however many parts it sends. `body_sent`, when
// set, runs once the part's bytes have all gone to the connection, while its reply is awaited;
// `body` may be reused from then on.
std::optional<Json> put_part(const std::string &file_name, const UploadId &upload_id,
                             long long part_number, const std::string &staging_path,
                             std::string &body, const net::TimeLimit &limit = kPartLimit,
                             std::function<void()> body_sent = {});

// true when the node answered with a status from 200 to 299.
bool finish_mp(const std::string &file_name, const std::string &content_type,
               const UploadId &upload_id, const std::vector<PartRecord> &parts);
