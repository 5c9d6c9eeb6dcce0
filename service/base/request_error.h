#pragma once

#include <stdexcept>
#include <string>

namespace wendrake::service {

// A request the service refuses: the HTTP status to answer and a short reason for the reply.
class RequestError : public std::runtime_error {
  public:
    RequestError(int status, const std::string &reason)
        : std::runtime_error(reason), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

}  // namespace wendrake::service
