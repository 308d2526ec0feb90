// orvanta.backtest._mapping: read-only file mappings that keep no file descriptor open.
// numpy.memmap and mmap.mmap keep a duplicate of the descriptor for as long as the mapping
// lives; a store whose datasets are kept mapped would run out of descriptors.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <system_error>

#include "kernels/mapped_region.h"
#include "orvanta/pyerrors.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using ReadOnlyBytes = nb::ndarray<nb::numpy, const std::uint8_t, nb::ndim<1>>;

ReadOnlyBytes map_readonly(int fd, std::uint64_t offset, std::size_t length) {
    std::unique_ptr<orvanta::kernels::MappedRegion> region;
    try {
        region = std::make_unique<orvanta::kernels::MappedRegion>(fd, offset, length);
    } catch (const std::system_error& e) {
        orvanta::raise_os_error(e, nb::none());
    }
    const std::uint8_t* data = region->data();
    // The array owns the mapping: it is unmapped when the last view of it goes away.
    nb::capsule owner(region.get(), [](void* p) noexcept {
        std::unique_ptr<orvanta::kernels::MappedRegion>(
            static_cast<orvanta::kernels::MappedRegion*>(p));
    });
    region.release();
    return ReadOnlyBytes(data, {length}, owner);
}

}  // namespace

NB_MODULE(_mapping, m) {
    m.doc() = "Read-only file mappings that hold no file descriptor.";
    m.def("map_readonly", &map_readonly, "fd"_a, "offset"_a, "length"_a,
          "``length`` bytes of the open file ``fd`` from ``offset`` as a read-only 1-D uint8\n"
          "array backed by a shared mapping. The descriptor may be closed right after: the\n"
          "mapping does not use it. OSError when the file cannot be mapped.");
}
