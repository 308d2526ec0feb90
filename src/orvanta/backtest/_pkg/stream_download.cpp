// Copies a download URL into the part file with a progress bar. An interrupted transfer is
// continued (Range with If-Range) only for the package and store the part file's record
// names; the transfer is bounded in size, overall time and time without data, and checked
// against the package's declared size and SHA-256.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kernels/content_range.h"
#include "kernels/file_sink.h"
#include "orvanta/args.h"
#include "orvanta/context.h"
#include "orvanta/pycall.h"
#include "orvanta/pyerrors.h"
#include "part_record.h"
#include "pkg.h"

using namespace nanobind::literals;

namespace orvanta::pkg {

namespace {

enum class Outcome { written, complete, restart };

struct Result {
    Outcome outcome = Outcome::written;
    nb::object digest = nb::none();  // hex SHA-256 of the whole part file, when asked for
};

// One download: what it is for, its bounds, and whether a refusal made the part worthless.
struct Session {
    const PartIdentity& identity;
    const DownloadBounds& bounds;
    std::optional<Clock::time_point> deadline_at;
    bool discard = false;
};

std::string text(double seconds) { return std::string(utf8(nb::str(nb::float_(seconds)))); }

// Raises NetworkError and marks the part file for removal: what it holds cannot be used.
[[noreturn]] void refuse(Session& s, const std::string& reason) {
    s.discard = true;
    raise_object(global("NetworkError")("下载回测基准数据失败: " + reason));
}

[[noreturn]] void refuse_deadline(Session& s) {
    refuse(s, "超过总时限 " + text(*s.bounds.deadline) + " 秒 (deadline), 请检查网络或放宽时限");
}

void check_deadline(Session& s) {
    if (s.deadline_at && Clock::now() >= *s.deadline_at) refuse_deadline(s);
}

std::optional<double> seconds_left(const Session& s) {
    if (!s.deadline_at) return std::nullopt;
    std::chrono::duration<double> left = *s.deadline_at - Clock::now();
    return std::max(left.count(), 0.0);
}

std::int64_t part_size(nb::handle dest) {
    nb::object path = import_attr("os", "path");
    if (!nb::cast<bool>(path.attr("exists")(dest))) return 0;
    return to_int64(path.attr("getsize")(dest), "size");
}

std::optional<kernels::ContentRange> content_range(nb::handle response) {
    nb::object value = response.attr("headers").attr("get")("Content-Range");
    if (!nb::isinstance<nb::str>(value)) return std::nullopt;
    return kernels::parse_content_range(utf8(value));
}

// What a 416 says about the part file, from the full size its Content-Range names: exactly
// what is on disk means the part file already holds the whole package (a finished transfer
// whose unpacking failed); less than what is on disk means the package was replaced by a
// smaller one and the part file can never be completed, so it is fetched afresh. Anything
// else stays a failed request.
std::optional<Outcome> after_refused_range(nb::handle response, std::int64_t resume_pos) {
    auto range = content_range(response);
    if (!range || !range->complete) return std::nullopt;
    const auto on_disk = static_cast<std::uint64_t>(resume_pos);
    if (*range->complete == on_disk) return Outcome::complete;
    if (*range->complete < on_disk) return Outcome::restart;
    return std::nullopt;
}

// A new hash object when the package's SHA-256 is known, else None.
nb::object new_hasher(const Session& s) {
    if (s.identity.sha256.is_none()) return nb::none();
    return import_attr("hashlib", "sha256")();
}

// Feeds the first `size` bytes of `dest` to `hasher` (a resumed transfer's earlier part).
void hash_file(nb::handle hasher, nb::handle dest, std::int64_t size) {
    if (hasher.is_none() || size <= 0) return;
    nb::object file = import_attr("builtins", "open")(dest, "rb");
    with_context(file, [&](nb::handle f) {
        nb::object read = f.attr("read");
        nb::object update = hasher.attr("update");
        std::int64_t left = size;
        while (left > 0) {
            nb::object block = read(std::min<std::int64_t>(left, 1 << 20));
            std::size_t got = bytes_view(block).size();
            if (got == 0) break;
            update(block);
            left -= static_cast<std::int64_t>(got);
        }
    });
}

nb::object digest_of(nb::handle hasher) {
    return hasher.is_none() ? nb::none() : nb::object(hasher.attr("hexdigest")());
}

// Gathers the decoded body into chunks of exactly `size` bytes (the last may be shorter);
// each full chunk is hashed, written and counted on the bar before more of the body is
// read. httpx's own iter_bytes(size) re-buffers every piece through BytesIO several times,
// which halves the throughput. Holding the pieces themselves until a chunk is complete is
// no better: malloc hands the freed heap back and faults it in again for every chunk. One
// buffer, filled in place and reused, costs a single copy.
class ChunkWriter {
   public:
    // `after_first_write` runs once, just after the first bytes reach the file.
    ChunkWriter(kernels::FileSink& sink, nb::handle bar, nb::handle hasher, std::size_t size,
                std::function<void()> after_first_write)
        : sink_(sink),
          update_(bar.attr("update")),
          buffer_(size),
          after_first_write_(std::move(after_first_write)) {
        if (!hasher.is_none()) hash_ = hasher.attr("update");
    }

    void add(std::string_view piece) {
        while (!piece.empty()) {
            std::size_t take = std::min(piece.size(), buffer_.size() - held_);
            std::copy_n(piece.data(), take, buffer_.data() + held_);
            held_ += take;
            piece.remove_prefix(take);
            if (held_ == buffer_.size()) flush();
        }
    }

    void flush() {
        if (held_ == 0) return;
        if (hash_.is_valid()) {
            // hashlib releases the GIL for large updates; the view lives only for the call.
            PyObject* view = PyMemoryView_FromMemory(buffer_.data(),
                                                     static_cast<Py_ssize_t>(held_), PyBUF_READ);
            if (!view) throw nb::python_error();
            hash_(nb::steal(view));
        }
        {
            // Only the private buffer is touched: the write needs no Python.
            nb::gil_scoped_release unlocked;
            sink_.write_all(buffer_.data(), held_);
        }
        if (after_first_write_) {
            after_first_write_();
            after_first_write_ = nullptr;
        }
        std::size_t written = held_;
        held_ = 0;
        update_(written);
    }

   private:
    kernels::FileSink& sink_;
    nb::object update_;
    nb::object hash_;
    std::vector<char> buffer_;
    std::size_t held_ = 0;  // bytes received and not yet written
    std::function<void()> after_first_write_;
};

kernels::FileSink open_part_file(nb::handle dest, bool append) {
    std::string path(bytes_view(import_attr("os", "fsencode")(dest)));
    try {
        return kernels::FileSink(
            path, append ? kernels::FileSink::Mode::append : kernels::FileSink::Mode::truncate);
    } catch (const std::system_error& e) {
        raise_os_error(e, dest);
    }
}

struct Body {
    bool append;
    std::uint64_t already;               // bytes of the package already in the part file
    std::optional<std::uint64_t> total;  // the package's size, when announced
    std::optional<std::uint64_t> limit;  // the most bytes this answer may carry (its range)
};

void copy_body(Session& s, nb::handle response, nb::handle dest, const Body& body,
               nb::handle hasher, std::function<void()> after_first_write) {
    nb::object total = nb::none();
    if (body.total) total = nb::int_(*body.total);
    const std::int64_t chunk_size = to_int64(global("_DOWNLOAD_CHUNK_SIZE"), "chunk size");
    if (chunk_size <= 0) throw nb::value_error("_DOWNLOAD_CHUNK_SIZE must be positive");
    kernels::FileSink sink = open_part_file(dest, body.append);
    nb::object bar = global("tqdm")(
        "total"_a = total, "initial"_a = body.already, "unit"_a = "B", "unit_scale"_a = true,
        "unit_divisor"_a = 1024, "desc"_a = "下载基准数据",
        "bar_format"_a = "{desc} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{rate_fmt}]",
        "mininterval"_a = 1.0);
    nb::object pieces = response.attr("iter_bytes")();
    const std::uint64_t max_body = s.bounds.max_bytes - std::min(s.bounds.max_bytes, body.already);
    with_context(bar, [&](nb::handle progress) {
        try {
            ChunkWriter chunks(sink, progress, hasher, static_cast<std::size_t>(chunk_size),
                               std::move(after_first_write));
            std::uint64_t got = 0;
            for (nb::handle piece : pieces) {
                std::string_view data = bytes_view(piece);
                got += data.size();
                // Checked before the piece is kept: bytes past a bound never reach the file.
                if (body.limit && got > *body.limit)
                    refuse(s, "服务器返回的数据超出其 Content-Range 声明的范围");
                if (got > max_body)
                    refuse(s, "数据包超过 " + std::to_string(s.bounds.max_bytes) +
                                  " 字节的上限 (max_bytes)");
                chunks.add(data);
                check_deadline(s);
            }
            chunks.flush();
            sink.close();
        } catch (const std::system_error& e) {
            raise_os_error(e, dest);
        }
    });
}

std::optional<std::uint64_t> content_length(nb::handle response) {
    nb::object length = response.attr("headers").attr("get")("Content-Length", 0);
    if (!truthy(length)) return std::nullopt;
    std::int64_t n = to_int64(import_attr("builtins", "int")(length), "length");
    if (n <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Whether a 206 continues the part file: its range starts at the file's end, and it names
// the recorded package size and validator wherever both sides know them.
bool continues(nb::handle response, const std::optional<kernels::ContentRange>& range,
               std::int64_t resume_pos, nb::handle record) {
    if (!range || !range->first || *range->first != static_cast<std::uint64_t>(resume_pos))
        return false;
    nb::object size = record.is_none() ? nb::none() : nb::object(record.attr("get")("size"));
    if (range->complete && !size.is_none() && nb::int_(*range->complete).not_equal(size))
        return false;
    nb::object etag = response.attr("headers").attr("get")("ETag");
    nb::object recorded = record.is_none() ? nb::none() : nb::object(record.attr("get")("etag"));
    return etag.is_none() || recorded.is_none() || etag.equal(recorded);
}

Result receive(Session& s, nb::handle response, nb::handle dest, std::int64_t resume_pos,
               nb::handle record) {
    const int status = nb::cast<int>(response.attr("status_code"));
    if (status == 416 && resume_pos > 0) {
        if (auto outcome = after_refused_range(response, resume_pos)) return {*outcome};
    }
    response.attr("raise_for_status")();
    const bool resumed = status == 206 && resume_pos > 0;
    auto range = content_range(response);
    if (resumed && !continues(response, range, resume_pos, record)) return {Outcome::restart};

    Body body{resumed, resumed ? static_cast<std::uint64_t>(resume_pos) : 0, std::nullopt,
              std::nullopt};
    auto length = content_length(response);
    if (resumed) {
        body.limit = range->last - *range->first + 1;
        body.total = range->complete;
    } else if (length) {
        body.total = *length;
    }
    if (!body.total && !s.identity.size.is_none())
        body.total = static_cast<std::uint64_t>(to_int64(s.identity.size, "size"));
    if (body.total && *body.total > s.bounds.max_bytes)
        refuse(s, "数据包大小 " + std::to_string(*body.total) + " 字节超过 " +
                      std::to_string(s.bounds.max_bytes) + " 字节的上限 (max_bytes)");

    nb::object hasher = new_hasher(s);
    std::function<void()> write_record;
    if (resumed) {
        hash_file(hasher, dest, resume_pos);
    } else {
        // A fresh transfer: the old record goes, the part file is truncated when it is
        // opened, and the new record follows the first new bytes. A part file without a
        // record is never continued, so no moment pairs bytes with the wrong record.
        discard_part_record(dest);
        nb::object total = body.total ? nb::object(nb::int_(*body.total)) : nb::none();
        write_record = [&s, dest, response, total] {
            write_part_record(dest, s.identity, response, total);
        };
    }
    copy_body(s, response, dest, body, hasher, std::move(write_record));
    return {Outcome::written, digest_of(hasher)};
}

// httpx builds a fresh SSL context (loading the CA bundle, tens of milliseconds) for every
// top-level request; the default context is built once per process instead.
nb::object ssl_context(nb::handle httpx) {
    nb::object module = nb::module_::import_("orvanta.backtest._pkg");
    nb::object context = module.attr("_SSL_CONTEXT");
    if (context.is_none()) {
        context = httpx.attr("create_ssl_context")();
        module.attr("_SSL_CONTEXT") = context;
    }
    return context;
}

// The module's timeouts, with reads bounded by the stall timeout and every phase by the
// time left before the deadline.
nb::object request_timeout(const Session& s, nb::handle httpx) {
    nb::object base = global("_DOWNLOAD_TIMEOUT");
    auto left = seconds_left(s);
    auto cap = [&](nb::handle value, std::optional<double> limit) -> nb::object {
        if (!limit) return nb::borrow(value);
        if (value.is_none()) return nb::float_(*limit);
        return nb::float_(std::min(to_float(value), *limit));
    };
    std::optional<double> read = s.bounds.stall_timeout;
    if (left) read = std::min(*read, *left);
    return httpx.attr("Timeout")("connect"_a = cap(base.attr("connect"), left),
                                 "read"_a = cap(base.attr("read"), read),
                                 "write"_a = cap(base.attr("write"), left),
                                 "pool"_a = cap(base.attr("pool"), left));
}

Result transfer(Session& s, nb::handle url, nb::handle dest, std::int64_t resume_pos,
                nb::handle record) {
    nb::object httpx = global("httpx");
    try {
        nb::dict headers;
        if (resume_pos > 0) {
            headers["Range"] = "bytes=" + std::to_string(resume_pos) + "-";
            nb::object validator = record.is_none() ? nb::none() : if_range_of(record);
            if (!validator.is_none()) headers["If-Range"] = validator;
        }
        check_deadline(s);
        nb::object request = httpx.attr("stream")(
            "GET", url, "headers"_a = headers, "timeout"_a = request_timeout(s, httpx),
            "follow_redirects"_a = true, "verify"_a = ssl_context(httpx));
        Result result;
        with_context(request, [&](nb::handle response) {
            result = receive(s, response, dest, resume_pos, record);
        });
        return result;
    } catch (nb::python_error& e) {
        if (e.matches(httpx.attr("HTTPStatusError"))) {
            nb::object status = e.value().attr("response").attr("status_code");
            std::string message =
                "下载回测基准数据失败: HTTP " + std::string(utf8(nb::str(status)));
            raise_from(global("NetworkError")(message, "cause"_a = e.value()), e);
        }
        if (e.matches(httpx.attr("TimeoutException"))) {
            auto left = seconds_left(s);
            if (left && *left <= 0) {
                s.discard = true;
                std::string message = "下载回测基准数据失败: 超过总时限 " +
                                      text(*s.bounds.deadline) +
                                      " 秒 (deadline), 请检查网络或放宽时限";
                raise_from(global("NetworkError")(message, "cause"_a = e.value()), e);
            }
            if (e.matches(httpx.attr("ReadTimeout"))) {
                s.discard = true;
                std::string message = "下载回测基准数据失败: 超过 " +
                                      text(s.bounds.stall_timeout) +
                                      " 秒没有收到数据 (stall_timeout)";
                raise_from(global("NetworkError")(message, "cause"_a = e.value()), e);
            }
        }
        if (e.matches(httpx.attr("HTTPError")))
            raise_from(
                global("NetworkError")("下载回测基准数据失败: 网络错误", "cause"_a = e.value()), e);
        throw;
    }
}

[[noreturn]] void raise_damaged(Session& s) {
    s.discard = true;
    raise_object(global("QuantError")("回测基准数据包损坏,无法解压"));
}

// The finished part file against the declared size and hash.
void verify(Session& s, nb::handle dest, Result& result) {
    std::int64_t size = part_size(dest);
    if (!s.identity.size.is_none()) {
        std::int64_t declared = to_int64(s.identity.size, "size");
        if (size < declared) {
            // The connection ended early without an error: keep what arrived for a resume.
            raise_object(global("NetworkError")("下载回测基准数据失败: 数据包不完整, 收到 " +
                                                std::to_string(size) + " / " +
                                                std::to_string(declared) + " 字节"));
        }
        if (size > declared) raise_damaged(s);
    }
    if (s.identity.sha256.is_none()) return;
    if (result.outcome == Outcome::complete) {
        nb::object hasher = new_hasher(s);
        hash_file(hasher, dest, size);
        result.digest = digest_of(hasher);
    }
    if (!result.digest.equal(s.identity.sha256)) raise_damaged(s);
}

// Where to continue: the part file's size when its record names this package and store and
// the continuation can be checked (a validator for If-Range, or the package's hash);
// otherwise 0, and a part file of anything else is removed.
std::int64_t resume_point(nb::handle dest, nb::handle record, const PartIdentity& identity) {
    std::int64_t size = part_size(dest);
    if (size == 0) return 0;
    bool checkable = !identity.sha256.is_none() ||
                     (!record.is_none() && !if_range_of(record).is_none());
    if (same_package(record, identity) && checkable) return size;
    discard_part(dest);
    return 0;
}

}  // namespace

void stream_download(nb::handle url, nb::handle dest, const PartIdentity& identity,
                     const DownloadBounds& bounds) {
    require_str(url, "url");
    Session s{identity, bounds, bounds.deadline_at};
    try {
        nb::object record = read_part_record(dest);
        if (!record.is_none() && !same_package(record, identity)) record = nb::none();
        std::int64_t resume_pos = resume_point(dest, record, identity);
        Result result = transfer(s, url, dest, resume_pos, record);
        if (result.outcome == Outcome::restart) {
            // The part file cannot be continued (another package, or the server's part
            // starts elsewhere): fetch it whole instead.
            discard_part(dest);
            result = transfer(s, url, dest, 0, nb::none());
        }
        verify(s, dest, result);
    } catch (nb::python_error&) {
        if (s.discard) discard_part(dest);
        throw;
    }
}

}  // namespace orvanta::pkg
