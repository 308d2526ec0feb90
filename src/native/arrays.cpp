/*
 * Reads numpy arrays through `__array_interface__` into a raw pointer, shape, byte strides and
 * typestr, and checks them before handing out typed matrix views or 1-D pointers; a wrong rank,
 * dtype or layout raises TypeError. `array_info` is the one source for both checks, `matrix_of`
 * and `contiguous_data`. In the other direction it creates arrays with `numpy.empty`, or gives a
 * moved std::vector to numpy with a capsule that frees it. `f64_vector` chains `f64_values`,
 * `as_f64_vector` and `f64_data`, and keeps the resulting array in `owner` so that the pointer
 * stays valid.
 */
#include "orvanta/arrays.h"

#include <nanobind/ndarray.h>

#include <memory>
#include <utility>

#include "orvanta/pycall.h"

namespace orvanta {

using namespace nb::literals;

ArrayInfo array_info(nb::handle array) {
    nb::dict iface = nb::borrow<nb::dict>(array.attr("__array_interface__"));
    ArrayInfo info;
    nb::tuple data = nb::borrow<nb::tuple>(iface["data"]);
    // The interface's `data` entry is a (address, read-only flag) tuple; only the address is
    // taken, so read-only arrays pass too.
    info.data = reinterpret_cast<char*>(nb::cast<std::uintptr_t>(data[0]));
    info.typestr = nb::cast<std::string>(iface["typestr"]);
    for (nb::handle n : nb::borrow<nb::tuple>(iface["shape"]))
        info.shape.push_back(nb::cast<std::int64_t>(n));
    // A missing `strides` key and a None value both mean C order.
    nb::object strides = iface.contains("strides") ? nb::borrow(iface["strides"]) : nb::none();
    if (strides.is_none()) {
        // C-contiguous: the interface leaves the strides out.
        std::int64_t step = nb::cast<std::int64_t>(array.attr("itemsize"));
        info.strides.assign(info.shape.size(), 0);
        // Strides are built from the last axis backwards, each one the product of the later
        // extents: for shape (3, 4) and itemsize 8, strides[1] = 8, then step becomes 32 and
        // strides[0] = 32.
        for (size_t k = info.shape.size(); k-- > 0;) {
            info.strides[k] = step;
            step *= info.shape[k];
        }
    } else {
        for (nb::handle s : nb::borrow<nb::tuple>(strides))
            info.strides.push_back(nb::cast<std::int64_t>(s));
    }
    return info;
}

namespace {

// Only the dtype name for the error message, from the kind letter of the three typestrs passed
// here: "<f8" gives 'f', "<i8" gives 'i', and "|b1" falls to bool.
const char* dtype_name(const char* typestr) {
    switch (typestr[1]) {
        case 'f':
            return "float64";
        case 'i':
            return "int64";
        default:
            return "bool";
    }
}

template <class View>
View matrix_of(nb::handle array, const char* typestr, const char* what) {
    ArrayInfo info = array_info(array);
    // The typestr must match exactly, so float32 or big-endian arrays are refused rather than
    // converted; the strides are copied as they are, so transposed or sliced arrays are viewed
    // without a copy.
    if (info.shape.size() != 2 || info.typestr != typestr) {
        std::string msg = std::string(what) + " must be a 2-D " + dtype_name(typestr) +
                          " array, not " +
                          std::to_string(info.shape.size()) + "-D " + info.typestr;
        throw nb::type_error(msg.c_str());
    }
    View view;
    view.data = info.data;
    view.rows = info.shape[0];
    view.cols = info.shape[1];
    view.row_stride = info.strides[0];
    view.col_stride = info.strides[1];
    return view;
}

}  // namespace

kernels::MatrixView<double> f64_matrix(nb::handle array, const char* what) {
    return matrix_of<kernels::MatrixView<double>>(array, "<f8", what);
}

kernels::MatrixView<kernels::Flag> flag_matrix(nb::handle array, const char* what) {
    return matrix_of<kernels::MatrixView<kernels::Flag>>(array, "|b1", what);
}

kernels::MatrixView<std::int64_t> i64_matrix(nb::handle array, const char* what) {
    return matrix_of<kernels::MatrixView<std::int64_t>>(array, "<i8", what);
}

// The mutable views name the offending argument "result" in their errors.
kernels::MutableMatrixView<double> mutable_f64_matrix(nb::handle array) {
    return matrix_of<kernels::MutableMatrixView<double>>(array, "<f8", "result");
}

kernels::MutableMatrixView<kernels::Flag> mutable_flag_matrix(nb::handle array) {
    return matrix_of<kernels::MutableMatrixView<kernels::Flag>>(array, "|b1", "result");
}

namespace {

char* contiguous_data(nb::handle array, const char* typestr, const char* dtype) {
    ArrayInfo info = array_info(array);
    // Length 0 or 1 accepts any stride, since nothing past the first element is read; otherwise
    // the stride must be 8 bytes, the item size of both accepted typestrs, which also refuses
    // reversed or strided views.
    const bool one_run = info.shape.size() == 1 &&
                         (info.shape[0] <= 1 || info.strides[0] == 8);
    if (!one_run || info.typestr != typestr) {
        std::string msg = std::string("expected a contiguous 1-D ") + dtype + " array, got " +
                          std::to_string(info.shape.size()) + "-D " + info.typestr;
        // Only a 1-D array has a single stride worth reporting.
        if (info.shape.size() == 1)
            msg += " with a stride of " + std::to_string(info.strides[0]) + " bytes";
        msg += "; pass it through as_f64_vector / as_i64_vector first";
        throw nb::type_error(msg.c_str());
    }
    return info.data;
}

}  // namespace

double* f64_data(nb::handle array) {
    return reinterpret_cast<double*>(contiguous_data(array, "<f8", "float64"));
}

std::int64_t* i64_data(nb::handle array) {
    return reinterpret_cast<std::int64_t*>(contiguous_data(array, "<i8", "int64"));
}

nb::object empty_array(std::int64_t rows, std::int64_t cols, const char* dtype, bool fortran) {
    return import_attr("numpy", "empty")(nb::make_tuple(rows, cols), dtype,
                                         fortran ? "F" : "C");
}

nb::object empty_vector(std::int64_t n, const char* dtype) {
    return import_attr("numpy", "empty")(n, dtype);
}

namespace {

template <class T>
nb::object owning_array(std::vector<T>&& values) {
    // The vector moves to the heap so that its buffer stays at one address for the array's
    // lifetime.
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owned->data();
    const size_t size = owned->size();
    nb::capsule owner(owned.get(),
                      [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    // Released only after the capsule exists, so that a throwing capsule constructor still leaves
    // the unique_ptr to free the vector.
    owned.release();  // the capsule frees it from now on
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, {size}, owner).cast();
}

}  // namespace

nb::object numpy_vector(std::vector<double>&& values) { return owning_array(std::move(values)); }

nb::object numpy_vector(std::vector<std::int64_t>&& values) {
    return owning_array(std::move(values));
}

nb::object numpy_vector(std::vector<std::int8_t>&& values) {
    return owning_array(std::move(values));
}

nb::object as_i64_vector(nb::handle values) {
    return import_attr("numpy", "ascontiguousarray")(values, "int64");
}

nb::object as_f64_vector(nb::handle values) {
    return import_attr("numpy", "ascontiguousarray")(values, "float64");
}

nb::object f64_values(nb::handle frame) {
    nb::object values = frame.attr("to_numpy")("copy"_a = false);
    // The first result is returned as it comes only when it already is little-endian float64; any
    // other dtype triggers a second, converting call.
    if (nb::cast<std::string>(values.attr("dtype").attr("str")) == "<f8") return values;
    nb::object nan = import_attr("numpy", "nan");
    return frame.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = nan);
}

F64Vector f64_vector(nb::handle values) {
    // Objects with `to_numpy` (Series, frames) go through `f64_values`; anything else is taken as
    // it is, then made contiguous, which copies a strided column.
    nb::object array = nb::hasattr(values, "to_numpy") ? f64_values(values) : nb::borrow(values);
    array = as_f64_vector(array);
    F64Vector out;
    out.data = f64_data(array);
    out.size = nb::len(array);
    // Moved in last, after `data` and `size` were read from it; the pointer stays valid while
    // `out.owner` lives.
    out.owner = std::move(array);
    return out;
}

}  // namespace orvanta
