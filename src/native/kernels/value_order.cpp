#include "kernels/value_order.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvanta::kernels {

namespace {

// Two radix passes of 11 bits sort on the upper 22 bits of each value's ordered bit pattern
// (sign, exponent and 10 mantissa bits); each item carries its upper 32 bits above its
// position, so a pass moves 8 bytes. The short runs of values that share those bits are
// finished by comparison.
constexpr int kPasses = 2;
constexpr int kSortedBits = 22;
constexpr int kDigitBits = 11;
constexpr std::uint64_t kDigitMask = (1u << kDigitBits) - 1;
constexpr int kBuckets = 1 << kDigitBits;
constexpr std::size_t kShortRun = 16;

// The upper 32 bits of a key whose unsigned order is the value's order: negative values
// have every bit flipped, others only the sign bit. -0.0 is read as 0.0 so that the two
// stay in appearance order.
std::uint64_t ordered_bits(double x) {
    if (x == 0.0) x = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint64_t sign = bits >> 63;
    return bits ^ ((0 - sign) | (std::uint64_t{1} << 63));
}

// Orders items[first..last), which share their sorted bits, by the full values; stable,
// so equal values keep their order of appearance.
void order_run(std::uint64_t* items, const double* values, std::size_t first, std::size_t last) {
    const auto before = [values](std::uint64_t a, std::uint64_t b) {
        return values[static_cast<std::uint32_t>(a)] < values[static_cast<std::uint32_t>(b)];
    };
    if (last - first <= kShortRun) {
        for (std::size_t k = first + 1; k < last; ++k) {
            const std::uint64_t item = items[k];
            std::size_t j = k;
            for (; j > first && before(item, items[j - 1]); --j) items[j] = items[j - 1];
            items[j] = item;
        }
        return;
    }
    if (std::is_sorted(items + first, items + last, before)) return;  // ties, in order
    std::stable_sort(items + first, items + last, before);
}

}  // namespace

const std::vector<std::uint32_t>& ValueOrder::sort(const double* values, std::int64_t n) {
    const auto size = static_cast<std::size_t>(n);
    items_.resize(size);
    spare_.resize(size);
    order_.resize(size);
    std::array<std::array<std::uint32_t, kBuckets>, kPasses> counts{};
    for (std::size_t k = 0; k < size; ++k) {
        const std::uint64_t upper = ordered_bits(values[k]) >> 32;
        items_[k] = (upper << 32) | k;
        for (int d = 0; d < kPasses; ++d)
            ++counts[d][(upper >> (32 - kSortedBits + kDigitBits * d)) & kDigitMask];
    }
    for (int d = 0; d < kPasses; ++d) {
        const int shift = 64 - kSortedBits + kDigitBits * d;
        auto& count = counts[d];
        // A digit all items share leaves the order as it is.
        if (size == 0 || count[(items_[0] >> shift) & kDigitMask] == size) continue;
        std::uint32_t start = 0;
        for (auto& c : count) {
            const std::uint32_t here = c;
            c = start;
            start += here;
        }
        for (std::size_t k = 0; k < size; ++k)
            spare_[count[(items_[k] >> shift) & kDigitMask]++] = items_[k];
        items_.swap(spare_);
    }
    // Runs of equal sorted bits (close values, and ties) are finished by the full values.
    constexpr int kRest = 64 - kSortedBits;
    std::size_t first = 0;
    for (std::size_t k = 1; k <= size; ++k) {
        if (k < size && (items_[k] >> kRest) == (items_[first] >> kRest)) continue;
        if (k - first > 1) order_run(items_.data(), values, first, k);
        first = k;
    }
    for (std::size_t k = 0; k < size; ++k) order_[k] = static_cast<std::uint32_t>(items_[k]);
    return order_;
}

}  // namespace orvanta::kernels
