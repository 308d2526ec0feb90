// How many bytes one Arrow IPC message decodes to, read from its metadata and the
// uncompressed-length prefixes of its body buffers, before anything is decompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvanta::kernels {

// For a record batch or dictionary batch: the total uncompressed size of its body buffers
// plus 8 bytes per value of every field node (what each value costs at least once it is
// converted); for other messages 0. `metadata` is the message's flatbuffer, `body` its body.
// Nothing when the metadata or a buffer prefix is malformed.
std::optional<std::uint64_t> ipc_decoded_size(const unsigned char* metadata,
                                              std::size_t metadata_size,
                                              const unsigned char* body, std::size_t body_size);

}  // namespace orvanta::kernels
