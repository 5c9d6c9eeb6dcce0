/*
 * Starts a program as a child process, hands it one block of input and then reads its output line
 * by line through a pipe. The constructor writes all the input and closes that pipe before it
 * returns, so the child sees its input end. The methods share pid_: it is positive until the child
 * is reaped, and wait() then sets it to -1, which signal() and the destructor test before they
 * send anything.
 */
#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char **environ;

namespace service_testing {

ServiceProcess::ServiceProcess(const std::vector<std::string> &arguments, const std::string &input,
                               const std::filesystem::path &error_file,
                               const std::string &executable) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child drops the originals once they are duplicated. If it kept the write end of its own
    // input, it would never see that input end.
    for (const int fd : {in[0], in[1], out[0], out[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> words = {executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + executable);
    }
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        throw std::runtime_error("cannot write to the service");
    }
    ::close(in[1]);
    output_ = ::fdopen(out[0], "r");
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    std::fclose(output_);
}

std::optional<std::string> ServiceProcess::line() {
    char *text = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&text, &capacity, output_);
    std::optional<std::string> result;
    // An empty line has length 1 and gives an empty string; the end of output gives -1 and so no
    // value.
    if (length > 0) {
        result = std::string(text, static_cast<std::size_t>(length - 1));
    }
    std::free(text);
    return result;
}

void ServiceProcess::signal(int number) {
    // Never kill(-1): that would reach every process the test may signal.
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

int ServiceProcess::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to an unrelated process, so it must not be signalled
    // again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> after(const std::string &line, const std::string &prefix) {
    // Searching backwards from position 0 tests the start alone: "port 80" with prefix "port "
    // gives "80".
    if (line.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    return line.substr(prefix.size());
}

}  // namespace service_testing
