#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace service_testing {

// The service executable, run with `arguments`, `input` on its standard input and its
// standard error going to `error_file`; its standard output is read line by line.
class ServiceProcess {
  public:
    ServiceProcess(const std::vector<std::string> &arguments, const std::string &input,
                   const std::filesystem::path &error_file);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // The next line of standard output, without its newline; none at its end.
    std::optional<std::string> line();

    void signal(int number);

    // The exit status, or -1 when the process did not exit by itself.
    int wait();

  private:
    pid_t pid_ = -1;
    std::FILE *output_ = nullptr;
};

// What follows `prefix` in `line`, when the line starts with it.
std::optional<std::string> after(const std::string &line, const std::string &prefix);

}  // namespace service_testing
