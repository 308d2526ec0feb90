// The keyword arguments that bound a package download, checked once at the edge.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "orvanta/args.h"
#include "pkg.h"

namespace orvanta::pkg {

namespace {

// A positive, finite number of seconds; None when allowed and given.
std::optional<double> seconds(nb::handle value, const char* arg, bool none_allowed) {
    // None becomes nullopt only where it is allowed. A deadline of None means no deadline, but
    // stall_timeout must be a number.
    if (none_allowed && value.is_none()) return std::nullopt;
    // bool is refused on its own, because Python's bool is an int. Without this check, True would
    // pass as one second.
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
        raise_type_error(arg, none_allowed ? "float or None" : "float", value);
    double out = to_float(value);
    // NaN, infinity, zero and negative values are refused. For example, 0.5 passes and -1 raises a
    // ValueError.
    if (!std::isfinite(out) || out <= 0)
        throw nb::value_error((std::string(arg) + " must be a positive number of seconds, got " +
                               std::string(utf8(nb::repr(value))))
                                  .c_str());
    return out;
}

}  // namespace

DownloadBounds download_bounds(nb::handle max_bytes, nb::handle deadline,
                               nb::handle stall_timeout, nb::handle size,
                               Clock::time_point start) {
    // The fields in order are max_bytes (filled in below), deadline, deadline_at and
    // stall_timeout.
    DownloadBounds bounds{0, seconds(deadline, "deadline", true), std::nullopt,
                          *seconds(stall_timeout, "stall_timeout", false)};
    // deadline_at is absolute, counted from the caller's start. For example, deadline=30 gives
    // start + 30 s.
    if (bounds.deadline)
        bounds.deadline_at = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(*bounds.deadline));
    nb::object limit = nb::borrow(max_bytes);
    // The limit is max_bytes when given, else the declared size, else _MAX_PACKAGE_BYTES. For
    // example, max_bytes None with a declared size of 1000 gives a limit of 1000.
    if (limit.is_none()) limit = size.is_none() ? global("_MAX_PACKAGE_BYTES") : nb::borrow(size);
    if (PyBool_Check(limit.ptr()) || !PyLong_Check(limit.ptr()))
        raise_type_error("max_bytes", "int or None", limit);
    std::int64_t n = to_int64(limit, "max_bytes");
    // Zero and negative limits are refused, so the unsigned cast below never wraps.
    if (n <= 0)
        throw nb::value_error(
            ("max_bytes must be a positive number of bytes, got " + std::to_string(n)).c_str());
    bounds.max_bytes = static_cast<std::uint64_t>(n);
    return bounds;
}

}  // namespace orvanta::pkg
