// Rows of a strided matrix as contiguous arrays. A matrix whose rows are contiguous hands
// them out as they are; any other layout is copied a block of rows at a time, reading each
// column's cells of the block together, so that a column-major matrix (what pandas holds)
// is read a cache line at a time instead of one cell per line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

template <class T>
class RowReader {
   public:
    explicit RowReader(const MatrixView<T>& matrix) : m_(matrix) {}

    // Row i (0 <= i < rows); valid until the next call. Cheapest in increasing order of i.
    const T* row(std::int64_t i) {
        if (m_.col_stride == static_cast<std::int64_t>(sizeof(T)))
            return reinterpret_cast<const T*>(m_.data + i * m_.row_stride);
        if (block_.empty() || i < first_ || i >= first_ + kBlock) fill(i);
        return block_.data() + (i - first_) * m_.cols;
    }

   private:
    static constexpr std::int64_t kBlock = 8;  // 8 doubles: one cache line of a column

    void fill(std::int64_t i) {
        first_ = i;
        const std::int64_t count = std::min(kBlock, m_.rows - i);
        block_.resize(static_cast<std::size_t>(kBlock * m_.cols));
        for (std::int64_t j = 0; j < m_.cols; ++j)
            for (std::int64_t b = 0; b < count; ++b) block_[b * m_.cols + j] = m_(i + b, j);
    }

    MatrixView<T> m_;
    std::vector<T> block_;
    std::int64_t first_ = 0;
};

}  // namespace orvanta::kernels
