#pragma once

#include <string>
#include <string_view>

#include "net/transport.h"

// The four requests to a storage node, built from what they carry alone: no network, no client
// state. Each carries `bearer` ("Authorization: Bearer " and the token) and goes to the address
// that node_address forms for `host` and `port`. The exchanges in node_client.cpp send them.
namespace node_requests {

// The content type that every upload of the client declares in its create and completion.
inline constexpr std::string_view kContentType = "NoneType";

// GET "/nixls". A node can hold millions of keys: its reply is read up to the transport's bound
// for lists; the create and part replies, a few members each, up to its small default bound.
net::Request listing(std::string_view host, std::string_view port, std::string bearer);

// POST of an empty body (Content-Length 0) without a Content-Type.
net::Request create(std::string_view host, std::string_view port, std::string bearer,
                    std::string_view file_name, std::string_view content_type,
                    const net::TimeLimit &limit);

// PUT of one form part named "c_" part number and file name, in UTF-8, of type
// application/octet-stream. Its bytes are the caller's to set in form_file->data.
net::Request part(std::string_view host, std::string_view port, std::string bearer,
                  std::string_view file_name, std::string_view upload_id, long long part_number,
                  const net::TimeLimit &limit);

// POST of the completion text `body`, which must outlive the request, without a Content-Type.
// Its reply's status alone counts: the body is not read, whatever its size.
net::Request completion(std::string_view host, std::string_view port, std::string bearer,
                        std::string_view file_name, std::string_view content_type,
                        std::string_view upload_id, std::string_view body);

}  // namespace node_requests
