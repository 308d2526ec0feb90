/*
 * Maps the page-aligned span that covers the requested bytes and hands out a pointer just past its
 * leading slack; the destructor unmaps exactly the span recorded in mapped_.
 */
#include "kernels/mapped_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvanta::kernels {

MappedRegion::MappedRegion(int fd, std::uint64_t offset, std::size_t length) : length_(length) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned file offset, so the start is rounded down: with 4096-byte pages,
    // offset 10000 gives start 8192 and lead 1808.
    const std::uint64_t start = offset - offset % page;
    const auto lead = static_cast<std::size_t>(offset - start);
    // A zero-length mapping is refused by the kernel; one page stands in for it.
    mapped_ = lead + (length == 0 ? 1 : length);
    base_ = ::mmap(nullptr, mapped_, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (base_ == MAP_FAILED) {
        base_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "mmap");
    }
    data_ = static_cast<const std::uint8_t*>(base_) + lead;
}

MappedRegion::~MappedRegion() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

}  // namespace orvanta::kernels
