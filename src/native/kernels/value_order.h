// Sorting the values of one cross-section. A cross-section holds a few thousand float64
// values and every row of a matrix needs one or two sorts, so a stable radix sort over the
// values' bit patterns replaces comparison sorting (several times faster at these sizes).
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta::kernels {

class ValueOrder {
   public:
    // Positions of values[0..n) (no NaN) from smallest to largest; equal values keep their
    // order of appearance. Valid until the next call.
    const std::vector<std::uint32_t>& sort(const double* values, std::int64_t n);

   private:
    std::vector<std::uint64_t> items_, spare_;  // upper key bits above the position
    std::vector<std::uint32_t> order_;
};

}  // namespace orvanta::kernels
