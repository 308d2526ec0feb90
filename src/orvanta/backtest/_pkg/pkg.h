// The benchmark data package: resumable download, safe unpacking and the orchestration
// that ties them to the data service.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "part_record.h"

namespace orvanta::pkg {

namespace nb = nanobind;

using Clock = std::chrono::steady_clock;

// A global of this module, looked up at call time (so a patched constant takes effect).
nb::object global(const char* name);

// The bounds of one download.
struct DownloadBounds {
    std::uint64_t max_bytes;                     // the most bytes the package may have
    std::optional<double> deadline;              // seconds the whole call may take
    std::optional<Clock::time_point> deadline_at;  // when those seconds run out
    double stall_timeout;                        // seconds a read may wait for data
};

// Checks the keyword arguments of a download (TypeError/ValueError) and fills in the
// defaults: max_bytes is the declared `size` when known, else _MAX_PACKAGE_BYTES; the
// deadline counts from `start`.
DownloadBounds download_bounds(nb::handle max_bytes, nb::handle deadline,
                               nb::handle stall_timeout, nb::handle size, Clock::time_point start);

void stream_download(nb::handle url, nb::handle dest, const PartIdentity& identity,
                     const DownloadBounds& bounds);
void extract_zip(nb::handle archive, nb::handle store_dir, nb::handle max_entries,
                 nb::handle max_unpacked_bytes, nb::handle max_ratio, nb::handle lock_timeout);
void flatten_single_subdir(nb::handle store_dir);
// The bounds and lock wait of the unpacking step (None: the defaults of _extract_zip).
struct UnpackOptions {
    nb::handle max_entries, max_unpacked_bytes, max_ratio, lock_timeout;
};

// Refuses bad unpacking options (TypeError/ValueError) before anything is downloaded.
void check_unpack_options(const UnpackOptions& unpack);

nb::object download_benchmark_package(nb::handle http, nb::handle store_dir,
                                      nb::handle max_bytes, nb::handle deadline,
                                      nb::handle stall_timeout, const UnpackOptions& unpack);

}  // namespace orvanta::pkg
