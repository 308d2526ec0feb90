#include "kernels/value_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace orvanta::kernels {

namespace {

// Three radix passes of 11 bits sort on the upper 33 bits of each key.
constexpr int kPasses = 3;
constexpr int kDigitBits = 11;
constexpr int kLowBits = 64 - kPasses * kDigitBits;
constexpr std::uint64_t kDigitMask = (1u << kDigitBits) - 1;
constexpr int kBuckets = 1 << kDigitBits;
constexpr std::size_t kShortRun = 16;

// A key whose unsigned order is the value's order: negative values have every bit flipped,
// others only the sign bit. -0.0 is read as 0.0 so that the two stay in appearance order.
std::uint64_t ordered_bits(double x) {
    if (x == 0.0) x = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint64_t sign = bits >> 63;
    return bits ^ ((0 - sign) | (std::uint64_t{1} << 63));
}

// Orders keys[first..last) (and their positions), which share their upper bits, by the
// lower ones; stable, so equal values keep their order of appearance.
void order_run(std::uint64_t* keys, std::uint32_t* order, std::size_t first, std::size_t last) {
    if (last - first <= kShortRun) {
        for (std::size_t k = first + 1; k < last; ++k) {
            const std::uint64_t key = keys[k];
            const std::uint32_t pos = order[k];
            std::size_t j = k;
            for (; j > first && keys[j - 1] > key; --j) {
                keys[j] = keys[j - 1];
                order[j] = order[j - 1];
            }
            keys[j] = key;
            order[j] = pos;
        }
        return;
    }
    if (std::is_sorted(keys + first, keys + last)) return;  // ties, the common long run
    std::vector<std::pair<std::uint64_t, std::uint32_t>> run;
    for (std::size_t k = first; k < last; ++k) run.emplace_back(keys[k], order[k]);
    std::stable_sort(run.begin(), run.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = first; k < last; ++k) {
        keys[k] = run[k - first].first;
        order[k] = run[k - first].second;
    }
}

}  // namespace

const std::vector<std::uint32_t>& ValueOrder::sort(const double* values, std::int64_t n) {
    const auto size = static_cast<std::size_t>(n);
    keys_.resize(size);
    spare_keys_.resize(size);
    order_.resize(size);
    spare_order_.resize(size);
    std::array<std::array<std::uint32_t, kBuckets>, kPasses> counts{};
    for (std::size_t k = 0; k < size; ++k) {
        const std::uint64_t key = ordered_bits(values[k]);
        keys_[k] = key;
        for (int d = 0; d < kPasses; ++d) ++counts[d][(key >> (kLowBits + kDigitBits * d)) & kDigitMask];
    }
    std::iota(order_.begin(), order_.end(), std::uint32_t{0});
    // A stable radix sort on the upper bits (sign, exponent and the leading mantissa bits)
    // leaves only runs of very close values to order by the rest.
    for (int d = 0; d < kPasses; ++d) {
        const int shift = kLowBits + kDigitBits * d;
        auto& count = counts[d];
        // A digit all keys share leaves the order as it is.
        if (size == 0 || count[(keys_[0] >> shift) & kDigitMask] == size) continue;
        std::uint32_t start = 0;
        for (auto& c : count) {
            const std::uint32_t here = c;
            c = start;
            start += here;
        }
        for (std::size_t k = 0; k < size; ++k) {
            const std::uint32_t slot = count[(keys_[k] >> shift) & kDigitMask]++;
            spare_keys_[slot] = keys_[k];
            spare_order_[slot] = order_[k];
        }
        keys_.swap(spare_keys_);
        order_.swap(spare_order_);
    }
    std::size_t first = 0;
    for (std::size_t k = 1; k <= size; ++k) {
        if (k < size && (keys_[k] >> kLowBits) == (keys_[first] >> kLowBits)) continue;
        if (k - first > 1) order_run(keys_.data(), order_.data(), first, k);
        first = k;
    }
    return order_;
}

}  // namespace orvanta::kernels
