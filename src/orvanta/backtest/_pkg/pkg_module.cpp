// orvanta.backtest._pkg: the benchmark data package (download, unpacking, orchestration).
#include <nanobind/nanobind.h>

#include "orvanta/args.h"
#include "orvanta/pycall.h"
#include "part_record.h"
#include "pkg.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvanta::pkg {

// Imports the module on every call and reads the attribute then, so a constant replaced on the
// module after import is the one used. Python returns the already loaded module from sys.modules,
// so after the first load this costs a lookup, not a reload.
nb::object global(const char* name) {
    return nb::module_::import_("orvanta.backtest._pkg").attr(name);
}

namespace {

// Python-facing wrapper of stream_download. It turns the loose keyword arguments into the
// PartIdentity that the part record is compared against, and into the DownloadBounds that govern
// the transfer.
void stream_download_call(nb::handle url, nb::handle dest, nb::handle store, nb::handle size,
                          nb::handle sha256, nb::handle max_bytes, nb::handle deadline,
                          nb::handle stall_timeout) {
    // The URL is checked before it is stripped of user info, query and fragment, so a non-str URL
    // is refused here rather than inside that parsing.
    require_str(url, "url");
    PartIdentity identity{address_without_credentials(url), nb::borrow(store), nb::borrow(size),
                          nb::borrow(sha256)};
    // The deadline clock starts here, after the URL check, so the whole transfer, including any
    // restart from byte 0, counts against it. `size` is passed again because the declared size
    // becomes the default max_bytes.
    DownloadBounds bounds = download_bounds(max_bytes, deadline, stall_timeout, size, Clock::now());
    stream_download(url, dest, identity, bounds);
}

}  // namespace

}  // namespace orvanta::pkg

NB_MODULE(_pkg, m) {
    using namespace orvanta;
    // Constants are set as module attributes rather than C++ constants because every function
    // reads them through global() at call time.
    m.doc() = "Benchmark data package: resumable download, safe unpacking, installation.";

    // The names the functions use, bound here as module globals and looked up at call time.
    nb::object httpx = nb::module_::import_("httpx");
    // Kept as a module attribute, so replacing `_pkg.httpx` changes the client used for streaming,
    // timeouts, SSL contexts and error matching.
    m.attr("httpx") = httpx;
    m.attr("tqdm") = from_import("tqdm", "tqdm");
    m.attr("API_PREFIX") = from_import("orvanta._http", "API_PREFIX");
    m.attr("QuantError") = from_import("orvanta.exceptions", "QuantError");
    m.attr("NetworkError") = from_import("orvanta.exceptions", "NetworkError");
    m.attr("logger") = from_import("orvanta.logger", "logger");

    // 300 s for read, write and pool, and 10 s to connect. request_timeout later caps each phase
    // by the seconds left before the deadline, and the read phase also by stall_timeout.
    m.attr("_DOWNLOAD_TIMEOUT") = httpx.attr("Timeout")(300.0, "connect"_a = 10.0);
    // 1 MiB (1 << 20). It is the size of ChunkWriter's reused buffer, and copy_body raises
    // ValueError if this is zero or negative.
    m.attr("_DOWNLOAD_CHUNK_SIZE") = 1048576;
    // ssl_context fills this the first time it finds None and stores the context back here.
    // Setting it to None again forces a rebuild.
    m.attr("_SSL_CONTEXT") = nb::none();  // built on the first download
    // String concatenation, so API_PREFIX must be a str.
    m.attr("_BENCHMARK_DATA_PATH") =
        m.attr("API_PREFIX") + nb::str("/backtest-data/benchmark-data");
    m.attr("_CONTENT_TYPE_ZIP") = "application/zip";
    m.attr("_TEMP_DIR_NAME") = "temp";
    m.attr("_PART_FILE_NAME") = "benchmark.part";
    // Bounds used when the caller names none: the largest package accepted when the service
    // declares no size (4 GiB), and the seconds an installer without a deadline waits for
    // another one using the same part file.
    m.attr("_MAX_PACKAGE_BYTES") = nb::int_(std::int64_t{4} << 30);
    // Matches the 300 s wait named in download_benchmark_package's docstring when the caller gives
    // no deadline.
    m.attr("_PART_LOCK_WAIT") = 300.0;
    // Unpacking bounds: entries, bytes unpacked, and bytes unpacked per byte of archive
    // (checked once more than _UNPACK_RATIO_FLOOR bytes are unpacked). The ratio is taken
    // over the whole archive, not per entry: a genuine matrix of one repeated value
    // compresses as well as a bomb does, but it never makes up a whole package.
    m.attr("_UNPACK_MAX_ENTRIES") = 10000;
    // 32 << 30 = 34359738368 bytes (32 GiB). The shift is done in int64_t because it would
    // overflow a 32-bit int.
    m.attr("_UNPACK_MAX_BYTES") = nb::int_(std::int64_t{32} << 30);
    // For example, a 100 MiB archive may unpack to at most 20000 MiB, and the 32 GiB bound still
    // applies on top.
    m.attr("_UNPACK_MAX_RATIO") = 200.0;
    // 16 << 20 = 16 MiB. Below this many unpacked bytes the ratio is not checked, so a 10 KiB
    // archive unpacking to 10 MiB (ratio about 1000) passes.
    m.attr("_UNPACK_RATIO_FLOOR") = nb::int_(std::int64_t{16} << 20);

    // Every argument accepts None so the function's own checks, rather than nanobind's conversion,
    // decide what is refused. stall_timeout defaults to 60.0, not None, so a read always has a
    // stall bound unless None is passed explicitly.
    m.def("_stream_download", &pkg::stream_download_call, "url"_a.none(), "dest"_a.none(),
          nb::kw_only(), "store"_a.none() = nb::none(), "size"_a.none() = nb::none(),
          "sha256"_a.none() = nb::none(), "max_bytes"_a.none() = nb::none(),
          "deadline"_a.none() = nb::none(), "stall_timeout"_a.none() = 60.0,
          nb::sig("def _stream_download(url: str, dest: pathlib.Path, *, store: str | None = "
                  "None, size: int | None = None, sha256: str | None = None, max_bytes: int | "
                  "None = None, deadline: float | None = None, stall_timeout: float = 60.0) -> "
                  "None"),
          "Copy ``url`` into the part file ``dest`` with a progress bar.\n\n"
          "The part file is continued (Range with If-Range) only when its record "
          "(``dest`` + ``.json``) names the same package (``sha256``, else the address) and "
          "``store``; anything else is discarded and fetched from byte 0. Transport "
          "failures and non-2xx answers raise NetworkError and keep the part file. More "
          "than ``max_bytes`` (default ``size``, else 4 GiB), a 206 longer than its "
          "Content-Range, ``deadline`` seconds in all or ``stall_timeout`` seconds without "
          "data raise NetworkError and remove it; a package whose size or SHA-256 differs "
          "from ``size``/``sha256`` raises the damaged-package QuantError and removes it.");
    // Bound directly with no wrapper. A None bound reaches extract_zip, which substitutes the
    // module default.
    m.def("_extract_zip", &pkg::extract_zip, "archive"_a.none(), "store_dir"_a.none(),
          nb::kw_only(), "max_entries"_a.none() = nb::none(),
          "max_unpacked_bytes"_a.none() = nb::none(), "max_ratio"_a.none() = nb::none(),
          "lock_timeout"_a.none() = nb::none(),
          nb::sig("def _extract_zip(archive: pathlib.Path, store_dir: pathlib.Path, *, "
                  "max_entries: int | None = None, max_unpacked_bytes: int | None = None, "
                  "max_ratio: float | None = None, lock_timeout: float | None = None) -> None"),
          "Install the zip ``archive`` into the existing ``store_dir``.\n\n"
          "Under the store's writer lock (waiting up to ``lock_timeout`` seconds, default "
          "orvanta.backtest._store.DEFAULT_LOCK_TIMEOUT) the archive is unpacked into a "
          "staging directory inside ``store_dir``, checked (CRC and size of every entry; "
          "with metadata.pkl at its root, the store's own checks) and moved in by rename, "
          "metadata.pkl last; a failure leaves the store as it was.\n\n"
          "An entry that would land outside ``store_dir`` (climbing out with ``..``, "
          "absolute, or through a symbolic link) raises QuantError naming it before "
          "anything is written. A damaged archive, or one passing a bound, raises "
          "QuantError('回测基准数据包损坏,无法解压'). Bounds (None: the module default): "
          "``max_entries`` (_UNPACK_MAX_ENTRIES, 10000), ``max_unpacked_bytes`` "
          "(_UNPACK_MAX_BYTES, 32 GiB) and ``max_ratio`` (_UNPACK_MAX_RATIO, 200: bytes "
          "unpacked per byte of archive, once over _UNPACK_RATIO_FLOOR, 16 MiB), checked "
          "against the central directory first and against the bytes really unpacked.");
    // Only metadata.pkl already at the root of store_dir stops the lift.
    m.def("flatten_single_subdir", &pkg::flatten_single_subdir, "store_dir"_a.none(),
          nb::sig("def flatten_single_subdir(store_dir: pathlib.Path) -> None"),
          "Lift the contents of a single visible subdirectory of ``store_dir`` into it, "
          "unless ``metadata.pkl`` is already at its root.");
    // The lambda only regroups the four unpacking arguments into UnpackOptions. Its fields are
    // non-owning handles, valid only while this call's arguments are alive, so the struct must not
    // be kept after the call returns.
    m.def(
        "download_benchmark_package",
        [](nb::handle http, nb::handle store_dir, nb::handle max_bytes, nb::handle deadline,
           nb::handle stall_timeout, nb::handle max_entries, nb::handle max_unpacked_bytes,
           nb::handle max_ratio, nb::handle lock_timeout) {
            // Aggregate initialisation is positional. The braces must follow the field order of
            // UnpackOptions (max_entries, max_unpacked_bytes, max_ratio, lock_timeout), or the
            // bounds would be silently swapped.
            return pkg::download_benchmark_package(
                http, store_dir, max_bytes, deadline, stall_timeout,
                {max_entries, max_unpacked_bytes, max_ratio, lock_timeout});
        },
        "http"_a.none(), "store_dir"_a.none(), nb::kw_only(), "max_bytes"_a.none() = nb::none(),
        "deadline"_a.none() = nb::none(), "stall_timeout"_a.none() = 60.0,
        "max_entries"_a.none() = nb::none(), "max_unpacked_bytes"_a.none() = nb::none(),
        "max_ratio"_a.none() = nb::none(), "lock_timeout"_a.none() = nb::none(),
        nb::sig("def download_benchmark_package(http: orvanta._http.HttpClient, "
                "store_dir: str | os.PathLike[str], *, max_bytes: int | None = None, "
                "deadline: float | None = None, stall_timeout: float = 60.0, "
                "max_entries: int | None = None, max_unpacked_bytes: int | None = None, "
                "max_ratio: float | None = None, lock_timeout: float | None = None) -> "
                "pathlib.Path"),
        "Download the benchmark data package the data service points to and unpack it "
        "into ``store_dir`` (``~`` expanded, created if missing); return that directory.\n\n"
        "The transfer goes through ``temp/benchmark.part`` beside ``store_dir``, used by "
        "one installer at a time (``benchmark.part.lock``; another waits up to "
        "``deadline``, or 300 s, then QuantError). It resumes an interrupted earlier "
        "attempt for the same package and store and is removed after a successful "
        "unpacking.\n\n"
        "Bounds: ``max_bytes`` (default: the ``size`` the service declares, else 4 GiB), "
        "``deadline`` (seconds for the whole call, default none) and ``stall_timeout`` "
        "(seconds without data, default 60); exceeding one raises NetworkError and removes "
        "the part file. When the service declares the package's ``sha256``, the download "
        "is checked against it before unpacking; a mismatch raises the damaged-package "
        "QuantError.\n\n"
        "The package is installed as ``_extract_zip`` does it, with its bounds "
        "``max_entries``, ``max_unpacked_bytes`` and ``max_ratio`` and the wait "
        "``lock_timeout`` for another writer of the store (None: their defaults); an "
        "archive refused there removes the part file, a store busy past ``lock_timeout`` "
        "keeps it.");
}
