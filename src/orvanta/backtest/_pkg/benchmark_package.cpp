// Installs the benchmark data package: asks the data service for its address, downloads it
// into temp/benchmark.part beside the store directory, unpacks it and removes the part file.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "kernels/file_lock.h"
#include "orvanta/args.h"
#include "orvanta/pycall.h"
#include "orvanta/pyerrors.h"
#include "part_record.h"
#include "pkg.h"

using namespace nanobind::literals;

namespace orvanta::pkg {

namespace {

// The stripped text of an answer field; `fallback` when the field is missing or null.
nb::object text_field(nb::handle meta, const char* key, const char* fallback) {
    nb::object value = meta.attr("get")(key);
    if (value.is_none()) return nb::str(fallback);
    if (!nb::isinstance<nb::str>(value)) return value;
    return value.attr("strip")();
}

[[noreturn]] void raise_quant(const std::string& message) {
    raise_object(global("QuantError")(message));
}

std::string shown(nb::handle value) { return std::string(utf8(nb::repr(value))); }

// The package size the answer declares: a positive int, or None when it declares none.
nb::object declared_size(nb::handle meta) {
    nb::object value = meta.attr("get")("size");
    if (value.is_none()) return value;
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()) || !(value > nb::int_(0)))
        raise_quant("服务端返回的回测基准数据包大小无效: " + shown(value));
    return value;
}

// The package's SHA-256 the answer declares (64 hex digits, taken in lower case), or None.
nb::object declared_sha256(nb::handle meta) {
    nb::object value = meta.attr("get")("sha256");
    if (value.is_none()) return value;
    if (nb::isinstance<nb::str>(value)) {
        nb::object digest = value.attr("strip")().attr("lower")();
        std::string_view hex = utf8(digest);
        bool ok = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
        if (ok) return digest;
    }
    raise_quant("服务端返回的回测基准数据包校验值无效: " + shown(value));
}

// Holds the part file's lock (benchmark.part.lock beside it), waiting at most until the
// deadline, or _PART_LOCK_WAIT seconds without one, for another installer to finish.
kernels::FileLock lock_part(nb::handle part_file, const DownloadBounds& bounds) {
    nb::object lock_file = part_file.attr("with_name")(part_file.attr("name") + nb::str(".lock"));
    std::string path(bytes_view(import_attr("os", "fsencode")(lock_file)));
    const auto start = Clock::now();
    const double wait = to_float(global("_PART_LOCK_WAIT"));
    const auto until = bounds.deadline_at.value_or(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)));
    for (;;) {
        std::optional<kernels::FileLock> lock;
        try {
            nb::gil_scoped_release unlocked;
            lock = kernels::FileLock::try_lock(path);
        } catch (const std::system_error& e) {
            raise_os_error(e, lock_file);
        }
        if (lock) return std::move(*lock);
        auto now = Clock::now();
        if (now >= until) {
            std::chrono::duration<double> waited = now - start;
            raise_quant("另一个安装正在使用 " + std::string(utf8(nb::str(part_file))) + ", 等待 " +
                        std::to_string(static_cast<long long>(waited.count())) +
                        " 秒后仍未结束; 请等它完成后重试");
        }
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50),
                                                              until - now));
    }
}

}  // namespace

nb::object download_benchmark_package(nb::handle http, nb::handle store_dir,
                                      nb::handle max_bytes, nb::handle deadline,
                                      nb::handle stall_timeout, const UnpackOptions& unpack) {
    const auto start = Clock::now();
    nb::object meta = http.attr("get")(global("_BENCHMARK_DATA_PATH"));
    if (!truthy(meta)) meta = nb::dict();

    // A null or non-text address is as unusable as a missing one.
    nb::object download_url = text_field(meta, "download_url", "");
    if (!nb::isinstance<nb::str>(download_url) || nb::len(download_url) == 0)
        raise_quant("服务端未返回有效的回测基准数据下载地址");

    nb::object zip_type = global("_CONTENT_TYPE_ZIP");
    nb::object content_type = text_field(meta, "content_type", "");
    if (nb::isinstance<nb::str>(content_type) && nb::len(content_type) == 0)
        content_type = zip_type;
    if (!nb::isinstance<nb::str>(content_type) || !content_type.equal(zip_type))
        raise_quant("不支持的回测基准数据包格式: " + std::string(utf8(nb::str(content_type))));
    nb::object size = declared_size(meta);
    nb::object sha256 = declared_sha256(meta);
    DownloadBounds bounds = download_bounds(max_bytes, deadline, stall_timeout, size, start);
    check_unpack_options(unpack);

    nb::object store = import_attr("pathlib", "Path")(store_dir).attr("expanduser")();
    store.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::object temp_dir = store.attr("parent").attr("joinpath")(global("_TEMP_DIR_NAME"));
    temp_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::object part_file = temp_dir.attr("joinpath")(global("_PART_FILE_NAME"));
    PartIdentity identity{address_without_credentials(download_url),
                          nb::str(store.attr("resolve")()), size, sha256};

    // Sibling stores share the part file: one installer at a time uses it.
    kernels::FileLock lock = lock_part(part_file, bounds);
    nb::object logger = global("logger");
    logger.attr("info")("开始下载回测基准数据包");
    stream_download(download_url, part_file, identity, bounds);
    try {
        extract_zip(part_file, store, unpack.max_entries, unpack.max_unpacked_bytes,
                    unpack.max_ratio, unpack.lock_timeout);
    } catch (nb::python_error& e) {
        // The transfer finished, so a part file refused as an archive cannot be used: kept,
        // it would be resumed past its end on every later call and never replaced. A store
        // busy with another writer says nothing about the package, which is kept.
        nb::object busy = import_attr("orvanta.backtest._store", "PreparedDataStoreError");
        if (e.matches(global("QuantError")) && !e.matches(busy)) discard_part(part_file);
        throw;
    }
    discard_part(part_file);
    logger.attr("info")("回测基准数据包下载完成");
    return store;
}

}  // namespace orvanta::pkg
