// A read-only memory mapping of part of a file that owns no file descriptor: the mapping
// stays valid after the descriptor it was made from is closed, so a process can keep
// thousands of mapped datasets under a small descriptor limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta::kernels {

class MappedRegion {
   public:
    // Maps `length` bytes of the open file `fd` from `offset` (any offset: the mapping
    // starts at the page below it). std::system_error carries errno on failure.
    MappedRegion(int fd, std::uint64_t offset, std::size_t length);
    ~MappedRegion();
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return length_; }

   private:
    void* base_ = nullptr;
    std::size_t mapped_ = 0;
    const std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace orvanta::kernels
