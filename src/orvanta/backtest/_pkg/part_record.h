// What the part file holds: a small JSON record beside it (`benchmark.part.json`) naming the
// package (its address without credentials, size, SHA-256 and the server's validator) and
// the store it is downloaded for, so that a part file is only ever continued for the same
// package and store.
#pragma once

#include <nanobind/nanobind.h>

namespace orvanta::pkg {

namespace nb = nanobind;

// The package and store a download is for. Unknown fields are None.
struct PartIdentity {
    nb::object address;  // str: the URL without user info, query or fragment
    nb::object store;    // str: the resolved store directory, or None
    nb::object size;     // int: the package size the service declared, or None
    nb::object sha256;   // str: the package's lowercase hex SHA-256 the service declared, or None
};

// `url` without user info, query and fragment: pre-signed addresses carry their
// credentials there, and the record is written to disk.
nb::object address_without_credentials(nb::handle url);

// The record beside `part_file`, or None when it is missing or unreadable.
nb::object read_part_record(nb::handle part_file);

// Replaces the record beside `part_file` atomically with `identity` plus the validator
// (ETag, Last-Modified) and total size of `response`.
void write_part_record(nb::handle part_file, const PartIdentity& identity, nb::handle response,
                       nb::handle total);

// Whether `record` describes the same package and store as `identity`.
bool same_package(nb::handle record, const PartIdentity& identity);

// The If-Range value of `record`: a strong ETag, else Last-Modified; None when it has none.
nb::object if_range_of(nb::handle record);

// Removes the record beside `part_file` (it may be missing).
void discard_part_record(nb::handle part_file);

// Removes the part file and its record (either may be missing).
void discard_part(nb::handle part_file);

}  // namespace orvanta::pkg
