/*
 * Computes, row by row, a factor's Spearman IC for each period, the mean forward return of each
 * equal-count bin and its lag-1 rank autocorrelation. Evaluator::run drives each row: sort_row
 * orders the row's finite universe members once, pair_up keeps those with a finite return for one
 * period in that order, and spearman and quantile_row both read those pairs. Two SortedRow buffers
 * are swapped after each row, so the autocorrelation compares a row with the one before without
 * sorting it again. The two public functions differ only in where each period's return row comes
 * from.
 */
#include "kernels/factor_evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/correlation.h"
#include "kernels/cross_section.h"
#include "kernels/cross_section_rank.h"
#include "kernels/equal_count_bins.h"
#include "kernels/forward_returns.h"
#include "kernels/value_order.h"

namespace orvanta::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row's members in ascending factor order (ties in column order), and which columns
// they are.
struct SortedRow {
    std::vector<std::int64_t> cols;
    std::vector<double> values;
    // One flag per factor column, set where the column is in cols, so autocorrelation can test the
    // other row's membership in constant time.
    std::vector<std::uint8_t> member;  // by column
};

// The factor and forward return of the stocks having both, in factor order.
struct Pairs {
    // x is ascending because pair_up copies it in factor order; edges and first_ranks are only
    // working space for sorted_bins.
    std::vector<double> x, y, x_ranks, y_ranks, edges, first_ranks;
    std::vector<std::int64_t> bins;
};

// Keeps every buffer alive across rows and periods, so they are only reallocated when they grow.
// Calls must come in run's order: sort_row first, then pair_up before spearman and quantile_row
// for the same period, and autocorrelation only while previous_ holds the row before.
class Evaluator {
   public:
    Evaluator(const MatrixView<double>& f, const MatrixView<Flag>& universe,
              std::int64_t quantiles, std::int64_t min_pairs)
        : section_(f, universe), quantiles_(quantiles), min_pairs_(min_pairs) {
        for (SortedRow* row : {&current_, &previous_})
            row->member.assign(static_cast<std::size_t>(f.cols), 0);
        rank_by_col_.resize(static_cast<std::size_t>(f.cols));
    }

    // forward_rows(i) makes row i of the forward returns ready; forward_row(p) is then that
    // row of period p.
    template <class Prepare, class Row>
    void run(std::int64_t rows, std::int64_t periods, Prepare&& forward_rows, Row&& forward_row,
             const FactorEvaluation& out) {
        for (std::int64_t i = 0; i < rows; ++i) {
            sort_row(i);
            forward_rows(i);
            for (std::int64_t p = 0; p < periods; ++p) {
                pair_up(forward_row(p));
                out.ic(i, p) = spearman();
                quantile_row(out.quantile_returns[p], i);
            }
            // previous_ still holds row i-1 here because the swap below has not run yet.
            out.rank_autocorrelation[i] = i == 0 ? kNaN : autocorrelation();
            std::swap(current_, previous_);
        }
    }

   private:
    void sort_row(std::int64_t i) {
        // Clears only the flags this buffer set two rows ago, not every column, so the step costs
        // as much as the row's members.
        for (std::int64_t col : current_.cols) current_.member[col] = 0;
        section_.gather(i, members_, Present::finite);
        const auto n = static_cast<std::int64_t>(members_.values.size());
        const std::vector<std::uint32_t>& order = sorter_.sort(members_.values.data(), n);
        current_.cols.resize(order.size());
        current_.values.resize(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            current_.cols[k] = members_.cols[order[k]];
            current_.values[k] = members_.values[order[k]];
            current_.member[current_.cols[k]] = 1;
        }
    }

    void pair_up(const double* returns) {
        // Every member is written and only those with a finite return are kept: no branch
        // to mispredict on the scattered reads.
        const std::size_t size = current_.cols.size();
        pairs_.x.resize(size);
        pairs_.y.resize(size);
        std::size_t n = 0;
        for (std::size_t k = 0; k < size; ++k) {
            const double r = returns[current_.cols[k]];
            pairs_.x[n] = current_.values[k];
            pairs_.y[n] = r;
            // n moves only past a finite return, so the next member overwrites a non-finite one;
            // e.g. returns 0.1, NaN, 0.3 leave y = {0.1, 0.3} next to their factors.
            n += std::isfinite(r) ? 1 : 0;
        }
        pairs_.x.resize(n);
        pairs_.y.resize(n);
    }

    double spearman() {
        const auto n = static_cast<std::int64_t>(pairs_.x.size());
        if (n < min_pairs_) return kNaN;
        pairs_.x_ranks.resize(pairs_.x.size());
        pairs_.y_ranks.resize(pairs_.y.size());
        // x is already ascending, so its average ranks need no sort; only y goes through sorter_.
        sorted_average_ranks(pairs_.x.data(), n, pairs_.x_ranks.data());
        average_ranks(pairs_.y.data(), n, sorter_, pairs_.y_ranks.data());
        return rank_correlation(pairs_.x_ranks.data(), pairs_.y_ranks.data(), n);
    }

    void quantile_row(const MutableMatrixView<double>& table, std::int64_t i) {
        // Every bin starts as NaN, so a bin without pairs, an empty row or a row sorted_bins
        // cannot bin keeps NaN.
        fill_row(table, i, kNaN);
        if (pairs_.x.empty()) return;
        pairs_.bins.resize(pairs_.x.size());
        if (!sorted_bins(pairs_.x, quantiles_, pairs_.edges, pairs_.first_ranks,
                         pairs_.bins.data()))
            return;
        // The pairs are in factor order, so each bin is one run of them: summed in a
        // register, in the same order as cell by cell.
        const std::size_t size = pairs_.y.size();
        for (std::size_t first = 0; first < size;) {
            const std::int64_t bin = pairs_.bins[first];
            double sum = 0.0;
            std::size_t k = first;
            for (; k < size && pairs_.bins[k] == bin; ++k) sum += pairs_.y[k];
            // e.g. bins 0, 0, 1, 1, 1 with returns 1, 3, 2, 2, 5 give 2 for bin 0 and 3 for bin 1.
            table(i, bin) = sum / static_cast<double>(k - first);
            first = k;
        }
    }

    // The ranks, among the stocks in both rows, of one row's members in its factor order.
    void common_ranks(const SortedRow& row, const SortedRow& other) {
        common_cols_.clear();
        common_values_.clear();
        for (std::size_t k = 0; k < row.cols.size(); ++k) {
            // Members are copied in row's factor order, so common_values_ stay ascending and can
            // be ranked without a sort; the ranks are among the common stocks only.
            if (!other.member[row.cols[k]]) continue;
            common_cols_.push_back(row.cols[k]);
            common_values_.push_back(row.values[k]);
        }
        common_ranks_.resize(common_values_.size());
        sorted_average_ranks(common_values_.data(),
                             static_cast<std::int64_t>(common_values_.size()),
                             common_ranks_.data());
    }

    double autocorrelation() {
        // The previous row's ranks are stored by column first, because the next call overwrites
        // common_cols_ and common_ranks_ with the current row's.
        common_ranks(previous_, current_);
        for (std::size_t k = 0; k < common_cols_.size(); ++k)
            rank_by_col_[common_cols_[k]] = common_ranks_[k];
        common_ranks(current_, previous_);
        const auto n = static_cast<std::int64_t>(common_cols_.size());
        if (n < min_pairs_) return kNaN;
        earlier_.resize(common_cols_.size());
        // Looks up each common stock's earlier rank in the current row's order; stale entries for
        // other columns are never read.
        for (std::size_t k = 0; k < common_cols_.size(); ++k)
            earlier_[k] = rank_by_col_[common_cols_[k]];
        return rank_correlation(common_ranks_.data(), earlier_.data(), n);
    }

    CrossSection section_;
    std::int64_t quantiles_, min_pairs_;
    RowMembers members_;
    ValueOrder sorter_;
    SortedRow current_, previous_;
    Pairs pairs_;
    std::vector<std::int64_t> common_cols_;
    std::vector<double> common_values_, common_ranks_, rank_by_col_, earlier_;
};

}  // namespace

void evaluate_factor(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                     const std::vector<MatrixView<double>>& forward, std::int64_t quantiles,
                     std::int64_t min_pairs, const FactorEvaluation& out) {
    std::vector<RowReader<double>> readers(forward.begin(), forward.end());
    // Shared by both lambdas: the first records the row run is on, and the second reads that row
    // of period p.
    std::int64_t row = 0;
    Evaluator(f, universe, quantiles, min_pairs)
        .run(
            f.rows, static_cast<std::int64_t>(readers.size()), [&](std::int64_t i) { row = i; },
            [&](std::int64_t p) { return readers[p].row(row); }, out);
}

void evaluate_factor_returns(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                             const MatrixView<double>& total_return,
                             const std::vector<std::int64_t>& periods, std::int64_t quantiles,
                             std::int64_t min_pairs, const FactorEvaluation& out) {
    // compute(i) refills row i of every period, and run reads them all before it moves to the next
    // row.
    ForwardRows forward(total_return, periods);
    Evaluator(f, universe, quantiles, min_pairs)
        .run(
            f.rows, static_cast<std::int64_t>(periods.size()),
            [&](std::int64_t i) { forward.compute(i); },
            [&](std::int64_t p) { return forward.row(static_cast<std::size_t>(p)); }, out);
}

}  // namespace orvanta::kernels
