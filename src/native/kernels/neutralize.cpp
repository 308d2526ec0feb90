/*
 * Residualizes a factor date by date: SampleRows collects the usable stocks of a row, their
 * industry means are subtracted from the factor and from each exposure, the demeaned exposures are
 * orthonormalized by Gram-Schmidt, and the factor's projection on that basis is removed. One
 * Sample is reused across all rows, so each gather clears or overwrites its vectors. group_sum and
 * group_count must be sized to the number of groups before the first row.
 */
#include "kernels/neutralize.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/cross_section.h"

namespace orvanta::kernels {

namespace {

// An exposure whose part outside the span of the earlier ones is this small relative to its
// own size is collinear with them on that date.
constexpr double kCollinear = 1e-10;

// Per-row working set: cols, groups, y and each column of x are parallel, with one entry per kept
// stock.
struct Sample {
    std::vector<std::int64_t> cols;
    std::vector<std::int64_t> groups;
    std::vector<double> y;
    std::vector<std::vector<double>> x;  // one column per exposure
    std::vector<std::vector<double>> basis;
    std::vector<double> group_sum;
    std::vector<std::int64_t> group_count;
};

// The factor, industry and exposures of the stocks having all of them, row by row.
class SampleRows {
   public:
    SampleRows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
               const MatrixView<std::int64_t>& industry,
               const std::vector<MatrixView<double>>& exposures)
        : f_(f), universe_(universe), industry_(industry), has_industry_(industry.data != nullptr),
          cols_(f.cols) {
        for (const auto& e : exposures) exposures_.emplace_back(e);
    }

    // Keeps column j only when the factor is finite, the industry code is not negative, the stock
    // is inside the universe (a null universe row admits every stock) and every exposure is
    // finite. The exposure row pointers are fetched once per row, before the column loop.
    void gather(std::int64_t i, Sample& s) {
        s.cols.clear();
        s.groups.clear();
        s.y.clear();
        s.x.resize(exposures_.size());
        rows_.resize(exposures_.size());
        for (auto& column : s.x) column.clear();
        const double* y = f_.row(i);
        const Flag* inside = universe_.row(i);
        const std::int64_t* group = has_industry_ ? industry_.row(i) : nullptr;
        for (std::size_t c = 0; c < exposures_.size(); ++c) rows_[c] = exposures_[c].row(i);
        for (std::int64_t j = 0; j < cols_; ++j) {
            // Without an industry matrix every stock falls in group 0, so the group mean becomes
            // the plain cross-sectional mean of the kept stocks.
            const std::int64_t g = group != nullptr ? group[j] : 0;
            if (!std::isfinite(y[j]) || g < 0 || (inside != nullptr && inside[j] == 0)) continue;
            bool complete = true;
            for (const double* e : rows_) complete = complete && std::isfinite(e[j]);
            if (!complete) continue;
            s.cols.push_back(j);
            s.groups.push_back(g);
            s.y.push_back(y[j]);
            for (std::size_t c = 0; c < rows_.size(); ++c) s.x[c].push_back(rows_[c][j]);
        }
    }

   private:
    RowReader<double> f_;
    UniverseRows universe_;
    RowReader<std::int64_t> industry_;
    bool has_industry_;
    std::vector<RowReader<double>> exposures_;
    std::vector<const double*> rows_;
    std::int64_t cols_;
};

// Subtracts from each entry the mean of its own industry over the kept stocks. Every code in
// s.groups must be below the size of group_sum. Groups with no stock keep count 0 but are never
// divided by, because only the groups present in s.groups are read back.
void remove_group_means(std::vector<double>& v, Sample& s) {
    std::fill(s.group_sum.begin(), s.group_sum.end(), 0.0);
    std::fill(s.group_count.begin(), s.group_count.end(), 0);
    for (std::size_t k = 0; k < v.size(); ++k) {
        s.group_sum[s.groups[k]] += v[k];
        ++s.group_count[s.groups[k]];
    }
    for (std::size_t k = 0; k < v.size(); ++k)
        v[k] -= s.group_sum[s.groups[k]] / static_cast<double>(s.group_count[s.groups[k]]);
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) sum += a[k] * b[k];
    return sum;
}

// v minus its projection on the orthonormal basis, twice: one Gram-Schmidt pass loses
// orthogonality when exposures are nearly collinear.
void project_out(std::vector<double>& v, const std::vector<std::vector<double>>& basis) {
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& q : basis) {
            const double along = dot(q, v);
            for (std::size_t k = 0; k < v.size(); ++k) v[k] -= along * q[k];
        }
}

void build_basis(Sample& s) {
    s.basis.clear();
    for (auto& column : s.x) {
        // size is the column's length before projection, so the collinearity test is relative: a
        // column of norm 5 is dropped when less than 5e-10 of it lies outside the basis. A column
        // that demeaning made all zero has size 0 and rest 0, and 0 > 0 fails, so it is dropped
        // too.
        const double size = std::sqrt(dot(column, column));
        project_out(column, s.basis);
        const double rest = std::sqrt(dot(column, column));
        // The negated comparison also drops a column whose rest is NaN.
        if (!(rest > kCollinear * size)) continue;
        for (double& v : column) v /= rest;
        s.basis.push_back(column);
    }
}

}  // namespace

void neutralize_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                     const MatrixView<std::int64_t>& industry, std::int64_t groups,
                     const std::vector<MatrixView<double>>& exposures,
                     const MutableMatrixView<double>& out) {
    Sample s;
    SampleRows rows(f, universe, industry, exposures);
    s.group_sum.resize(static_cast<std::size_t>(groups));
    s.group_count.resize(static_cast<std::size_t>(groups));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < f.rows; ++i) {
        fill_row(out, i, nan);
        rows.gather(i, s);
        if (s.y.empty()) continue;
        // Within-industry deviations turn the regression on dummies plus exposures into one
        // on the exposures alone (Frisch-Waugh-Lovell).
        remove_group_means(s.y, s);
        for (auto& column : s.x) remove_group_means(column, s);
        build_basis(s);
        // After this step, y is the least-squares residual on the demeaned exposures: what is left
        // once its part in the span of the orthonormal basis is removed.
        project_out(s.y, s.basis);
        for (std::size_t k = 0; k < s.cols.size(); ++k) out(i, s.cols[k]) = s.y[k];
    }
}

}  // namespace orvanta::kernels
