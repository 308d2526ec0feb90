// numpy arrays and pandas frames seen from C++ without copying: pointers and byte strides
// come from the array interface, so read-only (copy-on-write) views work as they are.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta {

namespace nb = nanobind;

struct ArrayInfo {
    char* data = nullptr;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;  // bytes
    std::string typestr;                // "<f8", "|b1", "<i8", ...
};

ArrayInfo array_info(nb::handle array);

// A 2-D float64, bool or int64 numpy array; anything else raises TypeError naming `what`.
kernels::MatrixView<double> f64_matrix(nb::handle array, const char* what);
kernels::MatrixView<kernels::Flag> flag_matrix(nb::handle array, const char* what);
kernels::MatrixView<std::int64_t> i64_matrix(nb::handle array, const char* what);
kernels::MutableMatrixView<double> mutable_f64_matrix(nb::handle array);
kernels::MutableMatrixView<kernels::Flag> mutable_flag_matrix(nb::handle array);

// Pointer to the data of a 1-D contiguous array (np.empty, as_f64_vector, ...). Anything
// else raises TypeError rather than hand out a pointer that would be read past its strides.
double* f64_data(nb::handle array);
std::int64_t* i64_data(nb::handle array);

// `numpy.empty(shape, dtype, order)`.
nb::object empty_array(std::int64_t rows, std::int64_t cols, const char* dtype, bool fortran);
nb::object empty_vector(std::int64_t n, const char* dtype);

// A 1-D numpy array that takes over the vector's memory (freed with the array), no copy.
nb::object numpy_vector(std::vector<double>&& values);
nb::object numpy_vector(std::vector<std::int64_t>&& values);
nb::object numpy_vector(std::vector<std::int8_t>&& values);

// A 1-D contiguous int64 / float64 array of the same values (no copy when it already is one).
nb::object as_i64_vector(nb::handle values);
nb::object as_f64_vector(nb::handle values);

// A frame's (or series') values as float64: a view when they already are float64, else a
// converted copy with missing values as NaN.
nb::object f64_values(nb::handle frame);

// A Series' (or 1-D array's) values as one contiguous float64 run, missing values NaN: a view
// when they already are one, a copy otherwise. A column of a frame built from one 2-D block
// is a strided view; read as if contiguous it would give other columns' values.
struct F64Vector {
    nb::object owner;
    const double* data = nullptr;
    std::size_t size = 0;
};
F64Vector f64_vector(nb::handle values);

}  // namespace orvanta
