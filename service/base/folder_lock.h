#pragma once

#include <filesystem>

namespace wendrake::service {

// An exclusive lock on a folder for the life of the object: an flock on the file `service.lock`
// inside it, which holds the pid of the process that has it. The system drops the lock when the
// process ends in any way, so a crash leaves no stale lock behind.
class FolderLock {
  public:
    // Takes the lock without waiting. Throws when another process (or another FolderLock) holds
    // it, naming the folder and the holder's pid when the file tells it.
    explicit FolderLock(const std::filesystem::path &dir);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    static constexpr char file_name[] = "service.lock";

  private:
    int fd_ = -1;
};

}  // namespace wendrake::service
