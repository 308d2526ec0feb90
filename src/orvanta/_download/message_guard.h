// Passes the messages of an Arrow IPC stream on to the decoder only while what they decode
// to stays within a bound relative to the bytes received, so that a small compressed
// answer cannot expand into gigabytes before anyone notices.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace orvanta::download {

namespace nb = nanobind;

class MessageGuard {
   public:
    // `read_next_message`: pyarrow's MessageReader.read_next_message. A stream may decode
    // to at most `max_expansion` times the bytes received plus `floor` bytes.
    MessageGuard(nb::object read_next_message, double max_expansion, std::uint64_t floor);

    // The next message re-framed as IPC stream bytes, or b"" after the last one. Raises
    // NetworkError for a message past the bound or with malformed metadata.
    nb::bytes next();

   private:
    nb::object read_next_message_;
    double max_expansion_;
    std::uint64_t floor_;
    std::uint64_t received_ = 0;
    std::uint64_t decoded_ = 0;
};

}  // namespace orvanta::download
