#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace orvanta::download {

namespace nb = nanobind;

// POSTs `body` through http.stream_post_iter(api_path, body) and decodes the Arrow IPC stream
// of the answer as it arrives: (list of one DataFrame per record batch, schema).
// `reader_class` wraps the chunk iterator as the file object the Arrow reader reads;
// `guard_class` builds the MessageGuard (see message_guard.h) that every message passes.
struct DecodeBound {
    double max_expansion;
    std::uint64_t floor;
};
nb::tuple stream_decode(nb::handle reader_class, nb::handle guard_class, nb::handle http,
                        nb::handle api_path, nb::handle body, DecodeBound bound);

}  // namespace orvanta::download
