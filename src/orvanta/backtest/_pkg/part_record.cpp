/*
 * Keeps a JSON record beside the part file that says which package its bytes belong to, so a later
 * download can tell whether to resume them. write_part_record stores the address without
 * credentials, the resolved store, the size, the sha256 and the response's ETag and Last-Modified.
 * read_part_record returns that dict, or None when there is none. same_package compares a record
 * with the wanted package. if_range_of picks the validator to send with a resumed request, and
 * discard_part removes both files.
 */
#include "part_record.h"

#include <string>

#include "orvanta/pycall.h"
#include "pkg.h"

using namespace nanobind::literals;

namespace orvanta::pkg {

namespace {

nb::object record_file(nb::handle part_file) {
    // For example, benchmark.part gives benchmark.part.json.
    return part_file.attr("with_name")(part_file.attr("name") + nb::str(".json"));
}

bool is_str(nb::handle value) { return nb::isinstance<nb::str>(value); }

// A text header of `response`, or None.
nb::object header(nb::handle response, const char* name) {
    nb::object value = response.attr("headers").attr("get")(name);
    // A missing or non-text header becomes None.
    return is_str(value) ? value : nb::none();
}

// Equal when both are known; an unknown side never tells two packages apart.
bool agree(nb::handle recorded, nb::handle wanted) {
    // For example, a recorded size of None with a wanted size of 1000 agrees.
    return recorded.is_none() || wanted.is_none() || recorded.equal(wanted);
}

}  // namespace

nb::object address_without_credentials(nb::handle url) {
    nb::object parts = import_attr("urllib.parse", "urlsplit")(url);
    nb::object host = parts.attr("netloc").attr("rpartition")("@")[2];
    return import_attr("urllib.parse", "urlunsplit")(
        nb::make_tuple(parts.attr("scheme"), host, parts.attr("path"), "", ""));
}

nb::object read_part_record(nb::handle part_file) {
    nb::object path = record_file(part_file);
    try {
        nb::object record = import_attr("json", "loads")(path.attr("read_bytes")());
        // Only a JSON object counts as a record. A list or a number falls through to None.
        if (nb::isinstance<nb::dict>(record)) return record;
    } catch (nb::python_error& e) {
        // A missing, unreadable or damaged record only means the part file is unknown.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    }
    return nb::none();
}

void write_part_record(nb::handle part_file, const PartIdentity& identity, nb::handle response,
                       nb::handle total) {
    nb::dict record;
    record["address"] = identity.address;
    record["store"] = identity.store;
    // When the service declared no size, the caller's total is recorded instead.
    record["size"] = identity.size.is_none() ? nb::borrow(total) : identity.size;
    record["sha256"] = identity.sha256;
    record["etag"] = header(response, "ETag");
    record["last_modified"] = header(response, "Last-Modified");
    nb::object path = record_file(part_file);
    nb::object staged = path.attr("with_name")(path.attr("name") + nb::str(".tmp"));
    // The record is written to a .tmp file and then moved over the old one with os.replace. A
    // reader therefore sees either the old record or the new one whole.
    staged.attr("write_text")(import_attr("json", "dumps")(record), "encoding"_a = "utf-8");
    import_attr("os", "replace")(staged, path);
}

bool same_package(nb::handle record, const PartIdentity& identity) {
    if (record.is_none()) return false;
    nb::object get = record.attr("get");
    // The store must match exactly. The size is compared only when both sides know it.
    if (!get("store").equal(identity.store) || !agree(get("size"), identity.size)) return false;
    nb::object sha256 = get("sha256");
    // The service's hash names the package itself; pre-signed addresses change per call.
    if (!sha256.is_none() && !identity.sha256.is_none()) return sha256.equal(identity.sha256);
    // Without two hashes, the address without credentials is what names the package.
    return get("address").equal(identity.address);
}

nb::object if_range_of(nb::handle record) {
    nb::object get = record.attr("get");
    nb::object etag = get("etag");
    // A weak ETag (starting "W/") is skipped, because If-Range needs a strong validator.
    // Last-Modified is the fallback, and None is returned when neither header is usable.
    if (is_str(etag) && !nb::cast<bool>(etag.attr("startswith")("W/"))) return etag;
    nb::object modified = get("last_modified");
    return is_str(modified) ? modified : nb::none();
}

void discard_part_record(nb::handle part_file) {
    record_file(part_file).attr("unlink")("missing_ok"_a = true);
}

void discard_part(nb::handle part_file) {
    // missing_ok lets this run when either file is already gone. The part file goes first, then
    // its record.
    part_file.attr("unlink")("missing_ok"_a = true);
    discard_part_record(part_file);
}

}  // namespace orvanta::pkg
