// orvanta.research._factor_kernels: the cross-section numerics of factor research over
// date x stock float64 matrices, which the Python facade has already aligned. Shapes are
// checked while the GIL is held; the kernels then run without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "kernels/cross_section_rank.h"
#include "kernels/factor_evaluation.h"
#include "kernels/factor_weights.h"
#include "kernels/forward_returns.h"
#include "kernels/neutralize.h"
#include "kernels/quantile_returns.h"
#include "kernels/rank_ic.h"
#include "kernels/winsorize.h"
#include "kernels/zscore.h"
#include "orvanta/arrays.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace k = orvanta::kernels;

// Accepts any two view types that expose rows and cols, so the same check serves flag, int64 and
// float64 views. The message reports both shapes and raises a Python ValueError.
template <class A, class B>
void require_shape(const A& view, const B& like, const char* what) {
    if (view.rows == like.rows && view.cols == like.cols) return;
    std::string msg = std::string("[_factor_kernels] ") + what + " has shape (" +
                      std::to_string(view.rows) + ", " + std::to_string(view.cols) +
                      ") but the factor has (" + std::to_string(like.rows) + ", " +
                      std::to_string(like.cols) + "); align it onto the factor first";
    throw nb::value_error(msg.c_str());
}

// A view without data (every cell inside) for None.
k::MatrixView<k::Flag> universe_view(nb::handle universe, const k::MatrixView<double>& like) {
    // None skips conversion and the shape check entirely, and the kernels receive a
    // default-constructed view.
    if (universe.is_none()) return {};
    k::MatrixView<k::Flag> view = orvanta::flag_matrix(universe, "universe");
    // A universe mask must match the factor cell for cell, since the kernels read it at the same
    // row and column as the values.
    require_shape(view, like, "universe");
    return view;
}

// Converts a companion float64 matrix and rejects it unless its rows and columns equal those of
// `like`, naming it by `what` in the error.
k::MatrixView<double> same_shape(nb::handle values, const k::MatrixView<double>& like,
                                 const char* what) {
    k::MatrixView<double> view = orvanta::f64_matrix(values, what);
    require_shape(view, like, what);
    return view;
}

// A fresh matrix of `cols` columns per row of `f`, the kernel run over it without the GIL.
template <class Kernel>
nb::object by_rows(const k::MatrixView<double>& f, std::int64_t cols, Kernel&& kernel) {
    // The output array is allocated while the GIL is still held, because creating a Python object
    // needs it. Its column count is chosen by the caller, so it can differ from the factor's.
    nb::object out = orvanta::empty_array(f.rows, cols, "float64", false);
    k::MutableMatrixView<double> dst = orvanta::mutable_f64_matrix(out);
    // From here to the end of the scope, the kernel touches only raw buffers and may not create or
    // release Python objects.
    nb::gil_scoped_release unlocked;  // plain memory of arrays the caller's frame keeps alive
    kernel(dst);
    return out;
}

nb::object rank(nb::handle values, nb::handle universe, bool pct) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    // `pct` is forwarded unchanged, and the result has the same shape as `values`.
    return by_rows(f, f.cols, [&](const auto& out) { k::rank_rows(f, u, pct, out); });
}

nb::object zscore(nb::handle values, nb::handle universe) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    return by_rows(f, f.cols, [&](const auto& out) { k::zscore_rows(f, u, out); });
}

nb::object winsorize(nb::handle values, nb::handle universe, double lower, double upper) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    return by_rows(f, f.cols,
                   [&](const auto& out) { k::winsorize_rows(f, u, lower, upper, out); });
}

nb::object neutralize(nb::handle values, nb::handle universe, nb::handle industry,
                      std::int64_t groups, nb::list exposures) {
    // The helpers below all follow the same order: convert `values`, check every companion input
    // against its shape, and only then call by_rows.
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    // This stays a default-constructed view when industry is None, so the kernel gets no codes.
    k::MatrixView<std::int64_t> codes;
    if (!industry.is_none()) {
        codes = orvanta::i64_matrix(industry, "industry");
        require_shape(codes, f, "industry");
    }
    std::vector<k::MatrixView<double>> x;
    // Every exposure matrix is checked against the factor shape before the GIL is released. An
    // empty list yields an empty vector.
    for (nb::handle exposure : exposures) x.push_back(same_shape(exposure, f, "exposure"));
    // Without industry codes, the kernel is told there is a single group whatever `groups` says.
    // For example, industry=None with groups=30 passes 1.
    const std::int64_t group_count = industry.is_none() ? 1 : groups;
    return by_rows(f, f.cols, [&](const auto& out) {
        k::neutralize_rows(f, u, codes, group_count, x, out);
    });
}

nb::object top_n(nb::handle values, nb::handle universe, nb::handle tie_rank, std::int64_t n) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    // `ranks` is held in this frame so that `order`, a pointer into its data, stays valid while
    // the kernel runs.
    nb::object ranks = orvanta::as_i64_vector(tie_rank);
    // `tie_rank` is indexed by column, so its length must equal the number of columns. A length of
    // cols-1 or cols+1 raises before any work is done.
    if (static_cast<std::int64_t>(nb::len(ranks)) != f.cols)
        throw nb::value_error("[_factor_kernels] tie_rank needs one entry per column");
    const std::int64_t* order = orvanta::i64_data(ranks);
    return by_rows(f, f.cols, [&](const auto& out) { k::top_n_rows(f, u, order, n, out); });
}

nb::object quantile_weights(nb::handle values, nb::handle universe, std::int64_t quantiles,
                            std::int64_t which) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    // `quantiles` and `which` are passed through without checks here.
    return by_rows(f, f.cols, [&](const auto& out) {
        k::quantile_weight_rows(f, u, quantiles, which, out);
    });
}

nb::object quantile_returns(nb::handle values, nb::handle universe, nb::handle forward,
                            std::int64_t quantiles, bool demeaned) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    // Forward returns must share the factor's grid.
    const k::MatrixView<double> fwd = same_shape(forward, f, "forward returns");
    // The output has one column per quantile rather than one per stock. For example, 250 dates
    // with quantiles=5 gives a 250x5 array.
    return by_rows(f, quantiles, [&](const auto& out) {
        k::quantile_returns_rows(f, u, fwd, quantiles, demeaned, out);
    });
}

// Matching is exact and case-sensitive, so "Spearman" raises. Any unknown name raises before any
// output is allocated.
k::Correlation correlation_method(const std::string& method) {
    if (method == "spearman") return k::Correlation::spearman;
    if (method == "pearson") return k::Correlation::pearson;
    std::string msg = "[_factor_kernels] method must be \"spearman\" or \"pearson\", got \"" +
                      method + "\"";
    throw nb::value_error(msg.c_str());
}

nb::object correlate_rows(nb::handle a, nb::handle a_universe, nb::handle b,
                          nb::handle b_universe, std::int64_t lag, const std::string& method,
                          std::int64_t min_pairs) {
    const k::MatrixView<double> x = orvanta::f64_matrix(a, "a");
    const k::MatrixView<k::Flag> xu = universe_view(a_universe, x);
    const k::MatrixView<double> y = same_shape(b, x, "b");
    // The mask of b is checked against a's shape, which is equivalent to checking it against b's
    // because b has already been checked against a.
    const k::MatrixView<k::Flag> yu = universe_view(b_universe, x);
    const k::Correlation how = correlation_method(method);
    // The result holds one value per row of a, filled in by the kernel through `dst`.
    nb::object out = orvanta::empty_vector(x.rows, "float64");
    double* dst = orvanta::f64_data(out);
    nb::gil_scoped_release unlocked;  // plain memory of arrays the caller's frame keeps alive
    k::correlate_rows(x, xu, y, yu, lag, how, min_pairs, dst);
    return out;
}

// The result arrays of a factor evaluation, and the views the kernel writes through.
struct EvaluationResult {
    // These members are declared before `out` and initialized in the member list, so the
    // constructor body can take views of them.
    nb::object ic, autocorrelation;
    // The i-th entry of `tables` and out.quantile_returns[i] refer to the same rows x quantiles
    // array, one per period.
    nb::list tables;
    k::FactorEvaluation out;

    EvaluationResult(std::int64_t rows, std::int64_t periods, std::int64_t quantiles)
        : ic(orvanta::empty_array(rows, periods, "float64", false)),
          autocorrelation(orvanta::empty_vector(rows, "float64")) {
        out.ic = orvanta::mutable_f64_matrix(ic);
        out.rank_autocorrelation = orvanta::f64_data(autocorrelation);
        for (std::int64_t p = 0; p < periods; ++p) {
            nb::object table = orvanta::empty_array(rows, quantiles, "float64", false);
            out.quantile_returns.push_back(orvanta::mutable_f64_matrix(table));
            tables.append(table);
        }
    }
    // Returns the arrays in the order (ic, list of quantile tables, autocorrelation).
    nb::tuple values() const { return nb::make_tuple(ic, tables, autocorrelation); }
};

nb::tuple evaluate_factor(nb::handle values, nb::handle universe, nb::list forward,
                          std::int64_t quantiles, std::int64_t min_pairs) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    std::vector<k::MatrixView<double>> fwd;
    // The number of forward matrices sets the number of periods. An empty list gives an ic with
    // zero columns and no quantile tables.
    for (nb::handle matrix : forward) fwd.push_back(same_shape(matrix, f, "forward returns"));
    // All outputs are allocated here, before the GIL is released.
    EvaluationResult result(f.rows, static_cast<std::int64_t>(fwd.size()), quantiles);
    {
        nb::gil_scoped_release unlocked;  // plain memory of arrays this frame keeps alive
        k::evaluate_factor(f, u, fwd, quantiles, min_pairs, result.out);
    }
    return result.values();
}

// Compares each period with every earlier one. In ascending mode [1, 5, 3] fails because 3 <= 5.
// Otherwise only repeats fail, so [5, 1] passes and [1, 1] fails. Any value below 1 raises.
void check_periods(const std::vector<std::int64_t>& periods, bool ascending) {
    for (std::size_t p = 0; p < periods.size(); ++p) {
        if (periods[p] < 1)
            throw nb::value_error("[_factor_kernels] periods must be >= 1");
        for (std::size_t q = 0; q < p; ++q)
            if (ascending ? periods[p] <= periods[q] : periods[p] == periods[q])
                throw nb::value_error(ascending
                                          ? "[_factor_kernels] periods must be ascending"
                                          : "[_factor_kernels] periods must not repeat");
    }
}

nb::tuple evaluate_factor_returns(nb::handle values, nb::handle universe,
                                  nb::handle total_return,
                                  const std::vector<std::int64_t>& periods,
                                  std::int64_t quantiles, std::int64_t min_pairs) {
    const k::MatrixView<double> f = orvanta::f64_matrix(values, "values");
    const k::MatrixView<k::Flag> u = universe_view(universe, f);
    const k::MatrixView<double> r = same_shape(total_return, f, "total_return");
    // The periods may come in any order but must be distinct, because each one gets its own ic
    // column and quantile table.
    check_periods(periods, false);
    EvaluationResult result(f.rows, static_cast<std::int64_t>(periods.size()), quantiles);
    {
        nb::gil_scoped_release unlocked;  // plain memory of arrays this frame keeps alive
        k::evaluate_factor_returns(f, u, r, periods, quantiles, min_pairs, result.out);
    }
    return result.values();
}

// One output table the size of total_return is created per period, and its index follows the order
// of `periods`.
nb::list forward_returns(nb::handle total_return, const std::vector<std::int64_t>& periods) {
    const k::MatrixView<double> r = orvanta::f64_matrix(total_return, "total_return");
    // Unlike evaluate_factor_returns, this function requires strictly ascending periods.
    check_periods(periods, true);
    nb::list tables;
    // `out` and `tables` are built in step, so each view writes into the table at the same index.
    std::vector<k::MutableMatrixView<double>> out;
    for (std::size_t p = 0; p < periods.size(); ++p) {
        nb::object table = orvanta::empty_array(r.rows, r.cols, "float64", false);
        out.push_back(orvanta::mutable_f64_matrix(table));
        tables.append(table);
    }
    {
        nb::gil_scoped_release unlocked;  // plain memory of arrays this frame keeps alive
        k::forward_returns(r, periods, out);
    }
    return tables;
}

}  // namespace

NB_MODULE(_factor_kernels, m) {
    m.doc() = "Row-by-row kernels of factor research over aligned date x stock matrices.";
    // `.none()` lets Python pass None for a universe, industry or other optional matrix. Without
    // it, nanobind would reject None for these handles.
    m.def("rank", &rank, "values"_a, "universe"_a.none(), "pct"_a,
          "Row-wise average ranks (divided by the row's count when pct), NaN kept.");
    m.def("zscore", &zscore, "values"_a, "universe"_a.none(), "Row-wise (x - mean) / std, ddof 1.");
    m.def("winsorize", &winsorize, "values"_a, "universe"_a.none(), "lower"_a, "upper"_a,
          "Rows clipped at their lower and upper linear quantiles.");
    m.def("neutralize", &neutralize, "values"_a, "universe"_a.none(), "industry"_a.none(), "groups"_a,
          "exposures"_a,
          "Least-squares residual on industry dummies (codes 0..groups-1, -1 for none) and\n"
          "the exposure matrices, row by row.");
    m.def("top_n", &top_n, "values"_a, "universe"_a.none(), "tie_rank"_a, "n"_a,
          "1/n on the n largest cells of each row; ties go to the smaller tie_rank.");
    m.def("quantile_weights", &quantile_weights, "values"_a, "universe"_a.none(), "quantiles"_a, "which"_a,
          "Equal weights over the cells in equal-count bin `which` (0-based) of each row.");
    m.def("quantile_returns", &quantile_returns, "values"_a, "universe"_a.none(), "forward"_a,
          "quantiles"_a, "demeaned"_a,
          "Mean forward return of each equal-count factor bin, rows x quantiles.");
    m.def("correlate_rows", &correlate_rows, "a"_a, "a_universe"_a.none(), "b"_a,
          "b_universe"_a.none(), "lag"_a, "method"_a, "min_pairs"_a,
          "Correlation of row i of a with row i - lag of b over the finite pairs.");
    m.def("evaluate_factor", &evaluate_factor, "values"_a, "universe"_a.none(), "forward"_a,
          "quantiles"_a, "min_pairs"_a,
          "Spearman IC (rows x periods), quantile returns (one rows x quantiles table per\n"
          "period) and lag-1 rank autocorrelation of a factor, in one pass over its rows.");
    m.def("evaluate_factor_returns", &evaluate_factor_returns, "values"_a, "universe"_a.none(),
          "total_return"_a, "periods"_a, "quantiles"_a, "min_pairs"_a,
          "evaluate_factor against the forward returns of total_return (on the factor's grid)\n"
          "over each period, computed row by row without building their matrices.");
    m.def("forward_returns", &forward_returns, "total_return"_a, "periods"_a,
          "For each period (ascending), the compounded return from each row's close to the\n"
          "close that many rows later.");
}
