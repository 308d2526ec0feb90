// Lays a downloaded package out in the store directory. The archive is unpacked into a
// staging directory inside the store (same file system), checked whole, then moved in by
// rename with metadata.pkl last, all under the store's writer lock: readers that have the
// old files mapped keep them, and a failed or killed install leaves the old store loading.
// Also a repair for packages nested one level deep.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "kernels/file_sink.h"
#include "kernels/zip_guard.h"
#include "orvanta/args.h"
#include "orvanta/context.h"
#include "orvanta/pycall.h"
#include "orvanta/pyerrors.h"
#include "pkg.h"

using namespace nanobind::literals;

namespace orvanta::pkg {

namespace {

// Reads of 64 KiB keep each chunk below malloc's mmap threshold: 1 MiB chunks were mapped
// and faulted in afresh every time, which doubled the system time of an install.
constexpr std::int64_t kReadSize = std::int64_t{64} << 10;

nb::object store_attr(const char* name) { return import_attr("orvanta.backtest._store", name); }

std::string fs_bytes(nb::handle path) {
    return std::string(bytes_view(import_attr("os", "fsencode")(path)));
}

// Errno values that a file system gives for names and layouts an archive asks for (too
// long, a file where a directory must go, ...), as against a full disk or a permission.
bool archive_errno(nb::handle number) {
    if (number.is_none()) return true;  // a decompressor's data error (bz2, lzma)
    switch (nb::cast<int>(number)) {
        case ENAMETOOLONG:
        case ENOTDIR:
        case EISDIR:
        case EEXIST:
        case ELOOP:
        case EINVAL:
        case EILSEQ:
            return true;
        default:
            return false;
    }
}

// Errors that mean the archive cannot be installed as it is: its structure (BadZipFile), a
// compressed stream that does not decode or ends early, a method or encryption zipfile
// cannot read, a name the file system refuses, a bound passed (ValueError), or a staged
// store that fails the store's own checks.
bool is_damage(const nb::python_error& e) {
    if (e.matches(PyExc_OSError)) return archive_errno(e.value().attr("errno"));
    return e.matches(import_attr("zipfile", "BadZipFile")) ||
           e.matches(import_attr("zlib", "error")) || e.matches(PyExc_EOFError) ||
           e.matches(PyExc_NotImplementedError) || e.matches(PyExc_RuntimeError) ||
           e.matches(PyExc_ValueError) || e.matches(import_attr("struct", "error")) ||
           e.matches(store_attr("PreparedDataStoreError"));
}

[[noreturn]] void raise_damaged(const nb::python_error& e) {
    raise_from(global("QuantError")("回测基准数据包损坏,无法解压"), e);
}

// Runs `step`, turning archive damage into the damaged-package QuantError.
template <typename Step>
void guarded(Step&& step) {
    try {
        step();
    } catch (nb::python_error& e) {
        if (is_damage(e)) raise_damaged(e);
        throw;
    }
}

// A bound passed or a size that does not add up: a ValueError the damage check recognises.
[[noreturn]] void refuse(const std::string& what) {
    PyErr_SetString(PyExc_ValueError, what.c_str());
    throw nb::python_error();
}

std::string shortest(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

struct Bounds {
    std::int64_t max_entries;
    std::int64_t max_bytes;
    double max_ratio;
    std::int64_t ratio_floor;
    std::int64_t archive_size;

    void check_total(std::int64_t total) const {
        if (total > max_bytes)
            refuse("archive unpacks to more than max_unpacked_bytes=" +
                   std::to_string(max_bytes) + " bytes");
        if (total > ratio_floor &&
            static_cast<double>(total) > max_ratio * static_cast<double>(archive_size))
            refuse("archive unpacks to more than max_ratio=" + shortest(max_ratio) +
                   " times its own size of " + std::to_string(archive_size) + " bytes");
    }
};

std::int64_t checked_bound(nb::handle value, nb::handle fallback, const char* name) {
    nb::handle given = value.is_none() ? fallback : value;
    std::int64_t bound = to_int64(given, name);
    if (bound < 0) throw nb::value_error((std::string(name) + " must be >= 0").c_str());
    return bound;
}

Bounds option_bounds(nb::handle max_entries, nb::handle max_bytes, nb::handle max_ratio) {
    Bounds b{};
    b.max_entries = checked_bound(max_entries, global("_UNPACK_MAX_ENTRIES"), "max_entries");
    b.max_bytes = checked_bound(max_bytes, global("_UNPACK_MAX_BYTES"), "max_unpacked_bytes");
    nb::handle ratio = max_ratio.is_none() ? global("_UNPACK_MAX_RATIO") : max_ratio;
    b.max_ratio = nb::cast<double>(import_attr("builtins", "float")(ratio));
    if (!(b.max_ratio > 0)) throw nb::value_error("max_ratio must be > 0");
    b.ratio_floor = to_int64(global("_UNPACK_RATIO_FLOOR"), "ratio floor");
    return b;
}

Bounds make_bounds(nb::handle archive, nb::handle max_entries, nb::handle max_bytes,
                   nb::handle max_ratio) {
    Bounds b = option_bounds(max_entries, max_bytes, max_ratio);
    b.archive_size = to_int64(import_attr("os.path", "getsize")(archive), "archive size");
    return b;
}

// The central directory's own statement, checked before anything is written.
void check_directory(nb::handle infos, const Bounds& bounds) {
    const auto count = static_cast<std::int64_t>(nb::len(infos));
    if (count > bounds.max_entries)
        refuse("archive has " + std::to_string(count) + " entries, more than max_entries=" +
               std::to_string(bounds.max_entries));
    std::int64_t total = 0;
    for (nb::handle info : infos) {
        total += to_int64(info.attr("file_size"), "file_size");
        bounds.check_total(total);
    }
}

// Each entry's target relative to the store, with the store's links followed, as the path
// check computes it: what is checked is what is written. Names inside the store's own
// machinery, and a file entry naming the store directory itself, are refused like escaping
// ones; the lock file itself (in packages zipped from a store directory) is skipped.
std::vector<std::string> entry_targets(nb::handle infos, nb::handle store_dir) {
    std::vector<std::string> raw;
    std::vector<bool> is_dir;
    for (nb::handle info : infos) {
        raw.push_back(fs_bytes(info.attr("filename")));
        is_dir.push_back(nb::cast<bool>(info.attr("is_dir")()));
    }
    const std::string root = fs_bytes(store_dir);
    const std::string lock = nb::cast<std::string>(store_attr("LOCK_FILE"));
    const std::string staging = nb::cast<std::string>(store_attr("STAGING_PREFIX"));
    std::vector<std::string> relative;
    std::size_t bad;
    {
        // Only lstat/readlink/getcwd on private copies of the names.
        nb::gil_scoped_release unlocked;
        bad = kernels::resolve_entries(root, raw, relative);
        for (std::size_t i = 0; i < relative.size() && bad == raw.size(); ++i) {
            const std::string first = relative[i].substr(0, relative[i].find('/'));
            if (first.rfind(staging, 0) == 0 || (first == lock && relative[i] != lock)) bad = i;
            if (relative[i].empty() && !is_dir[i]) bad = i;
        }
    }
    if (bad < raw.size()) {
        nb::list infos_list = nb::list(infos);
        std::string message = "回测基准数据包含非法路径条目: ";
        message += utf8(infos_list[bad].attr("filename"));
        raise_object(global("QuantError")(message));
    }
    return relative;
}

kernels::FileSink open_target(nb::handle target) {
    try {
        return kernels::FileSink(fs_bytes(target), kernels::FileSink::Mode::truncate);
    } catch (const std::system_error& e) {
        raise_os_error(e, target);
    }
}

// Copies one entry into `target`, counting the bytes it really yields: the directory's
// sizes may lie, so the running total is checked against the bounds as it grows.
void unpack_entry(nb::handle zf, nb::handle info, nb::handle target, const Bounds& bounds,
                  std::int64_t& total) {
    target.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    const std::int64_t declared = to_int64(info.attr("file_size"), "file_size");
    kernels::FileSink sink = open_target(target);
    std::int64_t written = 0;
    with_context(zf.attr("open")(info), [&](nb::handle source) {
        nb::object read = source.attr("read");
        for (;;) {
            nb::object chunk = read(kReadSize);
            std::string_view data = bytes_view(chunk);
            if (data.empty()) break;
            written += static_cast<std::int64_t>(data.size());
            total += static_cast<std::int64_t>(data.size());
            if (written > declared) refuse("entry yields more bytes than its stated size");
            bounds.check_total(total);
            try {
                // Only the bytes object's buffer, which `chunk` keeps alive, is read.
                nb::gil_scoped_release unlocked;
                sink.write_all(data.data(), data.size());
            } catch (const std::system_error& e) {
                raise_os_error(e, target);
            }
        }
    });
    try {
        sink.close();
    } catch (const std::system_error& e) {
        raise_os_error(e, target);
    }
    if (written != declared) refuse("entry yields fewer bytes than its stated size");
}

void unpack_all(nb::handle zf, nb::handle infos, const std::vector<std::string>& targets,
                nb::handle staging, const Bounds& bounds) {
    const std::string lock = nb::cast<std::string>(store_attr("LOCK_FILE"));
    std::int64_t total = 0;
    std::size_t i = 0;
    for (nb::handle info : infos) {
        const std::string& rel = targets[i++];
        if (rel == lock) continue;
        nb::object name = import_attr("os", "fsdecode")(nb::bytes(rel.data(), rel.size()));
        nb::object target = staging.attr("joinpath")(name);
        if (nb::cast<bool>(info.attr("is_dir")()))
            target.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        else
            unpack_entry(zf, info, target, bounds, total);
    }
}

// Unpacks into a fresh staging directory, checks it and moves it in; the staging
// directory is gone afterwards whatever happens (a killed process leaves it to the next
// write's clean-up).
void install(nb::handle zf, nb::handle infos, const std::vector<std::string>& targets,
             nb::handle store, const Bounds& bounds) {
    // Staging directories of killed installs go first: the disk holds one copy at a time.
    store_attr("remove_leftovers")(store, nb::none());
    nb::object path = import_attr("pathlib", "Path");
    nb::object staging = path(import_attr("tempfile", "mkdtemp")(
        "prefix"_a = store_attr("STAGING_PREFIX"), "dir"_a = store));
    try {
        nb::object metadata;
        guarded([&] {
            unpack_all(zf, infos, targets, staging, bounds);
            metadata = store_attr("check_staged_store")(staging);
            store_attr("install_staged")(staging, store);
        });
        store_attr("remove_leftovers")(store, metadata);
    } catch (...) {
        import_attr("shutil", "rmtree")(staging, "ignore_errors"_a = true);
        throw;
    }
}

}  // namespace

void check_unpack_options(const UnpackOptions& unpack) {
    option_bounds(unpack.max_entries, unpack.max_unpacked_bytes, unpack.max_ratio);
    if (!unpack.lock_timeout.is_none()) store_attr("_check_lock_timeout")(unpack.lock_timeout);
}

void extract_zip(nb::handle archive, nb::handle store_dir, nb::handle max_entries,
                 nb::handle max_unpacked_bytes, nb::handle max_ratio, nb::handle lock_timeout) {
    Bounds bounds = make_bounds(archive, max_entries, max_unpacked_bytes, max_ratio);
    nb::object timeout =
        lock_timeout.is_none() ? store_attr("DEFAULT_LOCK_TIMEOUT") : nb::borrow(lock_timeout);
    nb::object zf;
    guarded([&] { zf = import_attr("zipfile", "ZipFile")(archive); });
    with_context(zf, [&](nb::handle opened) {
        nb::object infos;
        guarded([&] {
            infos = opened.attr("infolist")();
            check_directory(infos, bounds);
        });
        nb::object lock = store_attr("store_write_lock")(store_dir, timeout);
        with_context(lock, [&](nb::handle store) {
            std::vector<std::string> targets = entry_targets(infos, store);
            install(opened, infos, targets, store, bounds);
        });
    });
}

void flatten_single_subdir(nb::handle store_dir) {
    nb::object root = import_attr("pathlib", "Path")(store_dir);
    nb::list entries;
    for (nb::handle child : root.attr("iterdir")()) {
        if (!nb::cast<bool>(child.attr("name").attr("startswith")("."))) entries.append(child);
    }
    if (entries.size() != 1) return;
    nb::object nested = entries[0];
    if (!nb::cast<bool>(nested.attr("is_dir")())) return;
    if (nb::cast<bool>(root.attr("joinpath")("metadata.pkl").attr("exists")())) return;
    nb::object move = import_attr("shutil", "move");
    // The listing is taken whole first: moving while iterating would change it.
    nb::list children = nb::list(nested.attr("iterdir")());
    for (nb::handle child : children)
        move(nb::str(child), nb::str(root.attr("joinpath")(child.attr("name"))));
    nested.attr("rmdir")();
}

}  // namespace orvanta::pkg
