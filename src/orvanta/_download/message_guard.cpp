/*
 * Wraps pyarrow's message reader so each Arrow IPC message is sized before it is decoded. next()
 * reads a message, gets its decoded size from ipc_decoded_size, adds that size and the message's
 * framed size to running totals, and raises NetworkError once the decoded total passes
 * max_expansion times received plus floor. A message that passes is re-framed as stream bytes for
 * a second reader, and b"" marks the end.
 */
#include "message_guard.h"

#include <nanobind/stl/string.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "kernels/ipc_size.h"
#include "orvanta/buffer_view.h"
#include "orvanta/pycall.h"
#include "orvanta/pyerrors.h"

namespace orvanta::download {

namespace {

constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
constexpr std::size_t kPrefix = 8;  // continuation marker and metadata length

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

const unsigned char* bytes_of(const BufferView& view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

std::string number(double value) {
    char text[32];
    // %g prints 64.0 as "64" in the error message.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

[[noreturn]] void refuse(const std::string& message) {
    raise_object(import_attr("orvanta.exceptions", "NetworkError")(message));
}

// continuation, padded metadata length, metadata, zero padding, body: one copy of each.
nb::bytes frame(const BufferView& metadata, const BufferView& body) {
    const std::size_t meta = padded(metadata.size());
    // The length field is a signed 32-bit integer, so padded metadata above INT32_MAX cannot be
    // framed.
    if (meta > 0x7FFFFFFF) refuse("数据流消息格式错误: 元数据过长");
    PyObject* raw = PyBytes_FromStringAndSize(
        nullptr, static_cast<Py_ssize_t>(kPrefix + meta + body.size()));
    if (!raw) throw nb::python_error();
    nb::bytes out = nb::steal<nb::bytes>(raw);
    char* p = PyBytes_AS_STRING(raw);
    const std::uint32_t marker = kContinuation;
    const auto length = static_cast<std::int32_t>(meta);
    std::memcpy(p, &marker, 4);
    std::memcpy(p + 4, &length, 4);
    if (metadata.size() > 0) std::memcpy(p + kPrefix, metadata.data(), metadata.size());
    // Zero-fills the gap up to the padded length; 13 bytes of metadata leave 3 zero bytes.
    std::memset(p + kPrefix + metadata.size(), 0, meta - metadata.size());
    if (body.size() > 0) std::memcpy(p + kPrefix + meta, body.data(), body.size());
    return out;
}

}  // namespace

MessageGuard::MessageGuard(nb::object read_next_message, double max_expansion,
                           std::uint64_t floor)
    : read_next_message_(std::move(read_next_message)),
      max_expansion_(max_expansion),
      floor_(floor) {}

nb::bytes MessageGuard::next() {
    PyObject* next = PyObject_CallNoArgs(read_next_message_.ptr());
    if (!next) {
        // StopIteration from the reader ends the stream; any other exception propagates.
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw nb::python_error();
        PyErr_Clear();
        return nb::bytes("", 0);
    }
    nb::object message = nb::steal(next);
    BufferView metadata(message.attr("metadata"), PyBUF_SIMPLE);
    BufferView body(message.attr("body"), PyBUF_SIMPLE);
    auto size = kernels::ipc_decoded_size(bytes_of(metadata), metadata.size(), bytes_of(body),
                                          body.size());
    if (!size) refuse("数据流消息格式错误: 无法读取记录批的缓冲区描述");
    // Received bytes count the 8-byte prefix plus the unpadded metadata and the body, and are
    // added before the check. With a ratio of 64 and a floor of 64 MiB, 1 MiB received allows 128
    // MiB decoded.
    received_ += kPrefix + metadata.size() + body.size();
    decoded_ += *size;
    const double allowed = max_expansion_ * static_cast<double>(received_) +
                           static_cast<double>(floor_);
    // The check comes before frame(), so a message past the bound is never handed on to be
    // decompressed.
    if (static_cast<double>(decoded_) > allowed) {
        refuse("数据流解码后的数据超过上限: 已收到 " + std::to_string(received_) +
               " 字节, 解码后将达 " + std::to_string(decoded_) + " 字节 (上限为收到字节的 " +
               number(max_expansion_) + " 倍加 " + std::to_string(floor_) +
               " 字节); 请缩小查询范围, 或调大 max_expansion / expansion_floor");
    }
    return frame(metadata, body);
}

}  // namespace orvanta::download
