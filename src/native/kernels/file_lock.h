// An exclusive advisory lock (flock) on a lock file, held while the object lives: the
// kernel drops it when the descriptor closes, also when the holding process dies.
#pragma once

#include <optional>
#include <string>

namespace orvanta::kernels {

class FileLock {
   public:
    // Opens (creating) `path` and takes the lock if no one else holds it; nothing when
    // someone does. std::system_error carries errno for any other failure.
    static std::optional<FileLock> try_lock(const std::string& path);

    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

   private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace orvanta::kernels
