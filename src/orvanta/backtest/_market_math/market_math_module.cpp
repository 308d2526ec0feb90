// Cell-by-cell arithmetic behind the public backtest API: the daily total return of a share,
// its total-return price index and the gross exposure of each row of target weights.
#include <nanobind/nanobind.h>

#include <string>

#include "kernels/exposure.h"
#include "kernels/total_return.h"
#include "orvanta/arrays.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace k = orvanta::kernels;

// Throws a ValueError that names the argument and both shapes. For example, a split of shape (3,
// 4) against a close of shape (3, 5) gives "split has shape (3, 4), expected (3, 5) like close".
void require_shape(const k::MatrixView<double>& view, const k::MatrixView<double>& like,
                   const char* what) {
    if (view.rows != like.rows || view.cols != like.cols) {
        std::string msg = std::string(what) + " has shape (" + std::to_string(view.rows) + ", " +
                          std::to_string(view.cols) + "), expected (" +
                          std::to_string(like.rows) + ", " + std::to_string(like.cols) +
                          ") like close";
        throw nb::value_error(msg.c_str());
    }
}

// Every input is turned into a float64 matrix view and checked against close's shape before any
// output is allocated. A mismatch therefore fails fast, while the GIL is still held.
nb::object total_return(nb::handle close, nb::handle prev_close, nb::handle split,
                        nb::handle dividend) {
    k::TotalReturnInputs in;
    in.close = orvanta::f64_matrix(close, "close");
    in.prev_close = orvanta::f64_matrix(prev_close, "prev_close");
    in.split = orvanta::f64_matrix(split, "split");
    in.dividend = orvanta::f64_matrix(dividend, "dividend");
    require_shape(in.prev_close, in.close, "prev_close");
    require_shape(in.split, in.close, "split");
    require_shape(in.dividend, in.close, "dividend");
    // The output takes close's memory layout, so it walks in the same element order as the inputs.
    nb::object out =
        orvanta::empty_array(in.close.rows, in.close.cols, "float64", in.close.column_major());
    k::MutableMatrixView<double> dst = orvanta::mutable_f64_matrix(out);
    nb::gil_scoped_release unlocked;  // plain memory of arrays the caller keeps alive
    // The kernel only touches the four input views and dst. No Python object is used between the
    // release and the return.
    k::total_return(in, dst);
    return out;
}

// Only returns has to match close's shape. Close sets the shape of the output.
nb::object total_return_index(nb::handle close, nb::handle returns) {
    const k::MatrixView<double> prices = orvanta::f64_matrix(close, "close");
    const k::MatrixView<double> daily = orvanta::f64_matrix(returns, "returns");
    require_shape(daily, prices, "returns");
    // Column-major output: the walk goes down each column.
    nb::object out = orvanta::empty_array(prices.rows, prices.cols, "float64", true);
    k::MutableMatrixView<double> dst = orvanta::mutable_f64_matrix(out);
    // Both views and dst point into arrays that the arguments and out keep alive for the whole
    // call.
    nb::gil_scoped_release unlocked;
    k::total_return_index(prices, daily, dst);
    return out;
}

// There is one input, so no shape check is needed. The result is a 1-D vector with one entry per
// row of weights.
nb::object row_gross_exposure(nb::handle weights) {
    const k::MatrixView<double> view = orvanta::f64_matrix(weights, "weights");
    nb::object out = orvanta::empty_vector(view.rows, "float64");
    // The raw output pointer is taken before the GIL is released, because out cannot be touched as
    // a Python object afterwards.
    double* gross = orvanta::f64_data(out);
    nb::gil_scoped_release unlocked;
    k::row_gross_exposure(view, gross);
    return out;
}

}  // namespace

// Each def binds one wrapper, and its keyword names must match the Python call sites.
NB_MODULE(_market_math, m) {
    m.doc() = "Daily total returns, total-return price indexes and gross exposure of weights.";
    m.def("total_return", &total_return, "close"_a, "prev_close"_a, "split"_a, "dividend"_a,
          "(split * close + dividend) / prev_close - 1 for 2-D float64 arrays of one shape.\n\n"
          "NaN split means 1 and NaN dividend 0; the result is NaN where close is NaN or\n"
          "prev_close is missing, zero or negative.");
    m.def("total_return_index", &total_return_index, "close"_a, "returns"_a,
          "Per column: the first finite close, then compounded by (1 + returns) each day;\n"
          "a NaN return carries the level; NaN before the first finite close.");
    m.def("row_gross_exposure", &row_gross_exposure, "weights"_a,
          "Sum of the absolute finite weights of each row of a 2-D float64 array.");
}
