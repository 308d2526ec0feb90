/*
 * Sums a decoded byte count for an Arrow IPC record batch or dictionary batch from the message's
 * flatbuffer metadata, and gives nothing for metadata it cannot read. Flat walks the flatbuffer
 * and checks the bounds of every read, ipc_decoded_size finds the batch table, and batch_size adds
 * 8 bytes per value of each field node. To that it adds the body size, or, when the body is
 * compressed, each buffer's uncompressed length. Any other message kind counts 0.
 */
#include "kernels/ipc_size.h"

#include <cstring>
#include <limits>

namespace orvanta::kernels {

namespace {

// Message header kinds of the Arrow IPC format.
constexpr std::uint8_t kDictionaryBatch = 2;
constexpr std::uint8_t kRecordBatch = 3;
// Field slots: Message {version, header_type, header, bodyLength, ...},
// RecordBatch {length, nodes, buffers, compression, ...}, DictionaryBatch {id, data, ...}.
constexpr int kMessageHeaderType = 1;
constexpr int kMessageHeader = 2;
constexpr int kBatchNodes = 1;
constexpr int kBatchBuffers = 2;
constexpr int kBatchCompression = 3;
constexpr int kDictionaryData = 1;
constexpr std::uint64_t kValueCost = 8;

// Bounds-checked little-endian reads over a flatbuffer.
class Flat {
   public:
    Flat(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    std::optional<T> read(std::size_t pos) const {
        // The subtraction keeps pos + sizeof(T) from wrapping; a read past the end gives nothing.
        if (pos > size_ || size_ - pos < sizeof(T)) return std::nullopt;
        T value;
        std::memcpy(&value, data_ + pos, sizeof(T));
        return value;
    }

    // Position of the root table.
    std::optional<std::size_t> root() const { return follow(0); }

    // Position of field `slot` of the table at `table`; nothing when absent or malformed.
    std::optional<std::size_t> field(std::size_t table, int slot) const {
        // A table starts with a signed offset back to its vtable, whose first uint16 is the
        // vtable's size and whose field entries start at byte 4, two bytes each; e.g. slot 2 sits
        // at byte 8 and needs a vtable of at least 10 bytes.
        auto back = read<std::int32_t>(table);
        if (!back) return std::nullopt;
        auto vtable = static_cast<std::int64_t>(table) - *back;
        if (vtable < 0) return std::nullopt;
        auto vt = static_cast<std::size_t>(vtable);
        auto vt_size = read<std::uint16_t>(vt);
        std::size_t entry = 4 + 2 * static_cast<std::size_t>(slot);
        if (!vt_size || entry + 2 > *vt_size) return std::nullopt;
        auto offset = read<std::uint16_t>(vt + entry);
        // An entry of 0 marks the field as absent.
        if (!offset || *offset == 0) return std::nullopt;
        return table + *offset;
    }

    // The table or vector an offset field at `pos` points to.
    std::optional<std::size_t> follow(std::size_t pos) const {
        auto offset = read<std::uint32_t>(pos);
        if (!offset) return std::nullopt;
        // The offset is unsigned and counted from pos itself.
        std::size_t target = pos + *offset;
        if (target >= size_) return std::nullopt;
        return target;
    }

    bool has(std::size_t table, int slot) const { return field(table, slot).has_value(); }

   private:
    const unsigned char* data_;
    std::size_t size_;
};

bool add(std::uint64_t& total, std::uint64_t more) {
    // Refuses instead of wrapping, and leaves total unchanged.
    if (more > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += more;
    return true;
}

struct Vector {
    std::size_t first;  // position of the first element
    std::uint32_t count;
};

// A vector of 16-byte structs in field `slot` of `table`; an absent one is empty.
std::optional<Vector> struct_vector(const Flat& flat, std::size_t table, int slot) {
    auto pos = flat.field(table, slot);
    // A field that is not stored means no elements, not an error; elements follow the 4-byte
    // count.
    if (!pos) return Vector{0, 0};
    auto vec = flat.follow(*pos);
    if (!vec) return std::nullopt;
    auto count = flat.read<std::uint32_t>(*vec);
    if (!count) return std::nullopt;
    return Vector{*vec + 4, *count};
}

std::optional<std::uint64_t> batch_size(const Flat& flat, std::size_t batch,
                                        const unsigned char* body, std::size_t body_size) {
    std::uint64_t total = 0;
    auto nodes = struct_vector(flat, batch, kBatchNodes);
    auto buffers = struct_vector(flat, batch, kBatchBuffers);
    if (!nodes || !buffers) return std::nullopt;
    for (std::uint32_t i = 0; i < nodes->count; ++i) {
        // Each FieldNode is 16 bytes with its value count first; e.g. a node of length 1000 adds
        // 8000.
        auto length = flat.read<std::int64_t>(nodes->first + 16 * std::size_t{i});
        if (!length || *length < 0) return std::nullopt;
        auto cost = static_cast<std::uint64_t>(*length);
        // The division guard keeps length * 8 from overflowing before add checks the sum.
        if (cost > std::numeric_limits<std::uint64_t>::max() / kValueCost) return std::nullopt;
        if (!add(total, cost * kValueCost)) return std::nullopt;
    }
    if (!flat.has(batch, kBatchCompression)) {
        // When the body is not compressed, it counts at its stored size.
        if (!add(total, body_size)) return std::nullopt;
        return total;
    }

    // Compressed: each non-empty buffer starts with its uncompressed length (-1 when the
    // buffer was stored as it is).
    Flat bytes(body, body_size);
    for (std::uint32_t i = 0; i < buffers->count; ++i) {
        std::size_t entry = buffers->first + 16 * std::size_t{i};
        auto offset = flat.read<std::int64_t>(entry);
        auto length = flat.read<std::int64_t>(entry + 8);
        if (!offset || !length || *offset < 0 || *length < 0) return std::nullopt;
        if (*length == 0) continue;
        // Buffer offsets count from the start of the body; a buffer shorter than its 8-byte prefix
        // is rejected.
        auto prefix = bytes.read<std::int64_t>(static_cast<std::size_t>(*offset));
        if (*length < 8 || !prefix || *prefix < -1) return std::nullopt;
        // e.g. length 108 with prefix -1 counts the 100 stored bytes, and prefix 4096 counts 4096.
        auto size = *prefix == -1 ? *length - 8 : *prefix;
        if (!add(total, static_cast<std::uint64_t>(size))) return std::nullopt;
    }
    return total;
}

}  // namespace

std::optional<std::uint64_t> ipc_decoded_size(const unsigned char* metadata,
                                              std::size_t metadata_size,
                                              const unsigned char* body, std::size_t body_size) {
    Flat flat(metadata, metadata_size);
    auto message = flat.root();
    if (!message) return std::nullopt;
    auto kind_pos = flat.field(*message, kMessageHeaderType);
    // An absent header_type reads as 0, which is neither batch kind, so the message counts 0; only
    // an out-of-bounds read fails.
    auto kind = kind_pos ? flat.read<std::uint8_t>(*kind_pos) : std::uint8_t{0};
    if (!kind) return std::nullopt;
    if (*kind != kRecordBatch && *kind != kDictionaryBatch) return 0;
    auto header_pos = flat.field(*message, kMessageHeader);
    if (!header_pos) return std::nullopt;
    auto header = flat.follow(*header_pos);
    if (!header) return std::nullopt;
    // A DictionaryBatch holds its values in a RecordBatch table, which is sized the same way.
    if (*kind == kDictionaryBatch) {
        auto data_pos = flat.field(*header, kDictionaryData);
        if (!data_pos) return std::nullopt;
        header = flat.follow(*data_pos);
        if (!header) return std::nullopt;
    }
    return batch_size(flat, *header, body, body_size);
}

}  // namespace orvanta::kernels
