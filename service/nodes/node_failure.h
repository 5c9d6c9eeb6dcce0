#pragma once

#include <stdexcept>
#include <string>

namespace wendrake::service {

// Why a node's store refused an operation, in its own terms; the handlers give each its status.
enum class NodeRefusal {
    not_found,         // no such open upload of the account
    conflict,          // the upload is being completed, or was completed with other parts
    no_room,           // the disk or the database is full
    too_many_uploads,  // the account has as many open uploads as allowed
    too_large,         // a part over the part limit
    bad_input,         // anything else the request got wrong (order, etags, names)
};

// A refusal of the store, with a short reason a client can be shown.
class NodeFailure : public std::runtime_error {
  public:
    NodeFailure(NodeRefusal refusal, const std::string &reason)
        : std::runtime_error(reason), refusal_(refusal) {}
    NodeRefusal refusal() const { return refusal_; }

  private:
    NodeRefusal refusal_;
};

}  // namespace wendrake::service
