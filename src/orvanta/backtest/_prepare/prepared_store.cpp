// The concrete prepared-data store: the base matrices plus the index-component masks, and
// adding missing component masks to an existing store.
#include "orvanta/args.h"
#include "orvanta/context.h"
#include "orvanta/pycall.h"
#include "prepare.h"

namespace prepare {

using namespace nb::literals;
using orvanta::None;

namespace {

// Looked up on every call, so a replaced `BinaryPreparedDataStoreBase` in this module is the one
// used.
nb::object base_class() { return module_attr("BinaryPreparedDataStoreBase"); }

// `setdefault` returns the dict held inside `parent`, inserting an empty one when the key is
// absent, so writes to the result change `parent`; a non-dict value already there raises through
// `require_dict`.
nb::dict dict_at(nb::dict parent, const char* key) {
    nb::object value = parent.attr("setdefault")(key, nb::dict());
    orvanta::require_dict(value, key);
    return nb::borrow<nb::dict>(value);
}

}  // namespace

// `component_names` must be a list or None; the dtype map built from it (the built-in names when
// None) goes to the base `__init__` with the module's version and float storage dtype.
void store_init(nb::handle self, nb::handle store_dir, nb::handle component_names,
                nb::handle lock_timeout) {
    orvanta::require_list(component_names, "component_names", None::allowed);
    base_class().attr("__init__")(self, store_dir, build_matrix_dtype(component_names),
                                  module_attr("PREPARED_DATA_VERSION"),
                                  module_attr("FLOAT_STORAGE_DTYPE"),
                                  "lock_timeout"_a = lock_timeout);
}

nb::object store_load(nb::handle self, nb::handle start_date, nb::handle end_date,
                      nb::handle keys, nb::handle mmap) {
    // `keys` must be a list or None; a given list is passed on unchanged.
    orvanta::require_list(keys, "keys", None::allowed);
    nb::object selected = nb::borrow(keys);
    // Without keys, only dtype-map keys that the metadata lists as datasets are loaded, in
    // dtype-map order: for a dtype map with keys a, b, c and metadata datasets holding a and c,
    // the selection is [a, c].
    if (keys.is_none()) {
        nb::object metadata = self.attr("load_metadata")();
        // Metadata without "datasets" selects nothing.
        nb::object datasets = metadata.attr("get")("datasets", nb::dict());
        nb::list present;
        for (nb::handle key : self.attr("matrix_dtype")) {
            if (orvanta::contains(datasets, key)) present.append(key);
        }
        selected = present;
    }
    nb::object result = base_class().attr("load")(self, "start_date"_a = start_date,
                                                  "end_date"_a = end_date, "keys"_a = selected,
                                                  "mmap"_a = mmap);
    // The base load must return a dict or None; anything else raises.
    orvanta::require_dict(result, "load()", None::allowed);
    return result;
}

namespace {

// Expects the caller to hold the writer lock; reads the metadata, writes each missing mask, and
// rewrites the metadata once at the end.
nb::list add_missing_components(nb::handle self, nb::handle component_matrices,
                                nb::handle component_names) {
    nb::object metadata_obj = self.attr("load_metadata")();
    orvanta::require_dict(metadata_obj, "load_metadata()");
    nb::dict metadata = nb::borrow<nb::dict>(metadata_obj);
    nb::dict datasets = dict_at(metadata, "datasets");
    nb::object key_of = module_attr("component_dataset_key");
    nb::object float_dtype = module_attr("FLOAT_STORAGE_DTYPE");

    nb::list written;
    // `parse_name_list` strips names and drops blanks. A name given twice is written once, because
    // its key is in datasets after the first write.
    for (nb::handle name : parse_name_list(component_names)) {
        nb::object key = key_of(name);
        // Components already in the store are never rewritten.
        if (datasets.contains(key)) continue;
        nb::object matrix = component_matrices.attr("get")(name);
        // A missing or empty matrix stops the whole call with a ValueError naming the component.
        if (!has_rows(matrix)) {
            nb::str message = nb::str("缺失成分股矩阵为空，无法补充: {}").format(name);
            throw nb::value_error(orvanta::utf8(message).data());
        }
        // The entry recorded for the dataset is whatever `_write_matrix` returns.
        datasets[key] =
            self.attr("_write_matrix")(self.attr("store_dir"), key, matrix, float_dtype);
        written.append(name);
    }
    // With nothing written, the metadata files are left as they were.
    if (nb::len(written) == 0) return written;

    nb::dict meta = dict_at(metadata, "meta");
    // The old names come first and the requested names after; `dict.fromkeys` keeps each name at
    // its first position. For example, old ["a", "b"] and requested ["b", "c"] merge to ["a", "b",
    // "c"].
    nb::list existing = parse_name_list(meta.attr("get")("component_names", nb::list()));
    nb::list combined;
    for (nb::handle name : existing) combined.append(name);
    for (nb::handle name : component_names) combined.append(name);
    nb::object unique = orvanta::import_attr("builtins", "dict").attr("fromkeys")(
        parse_name_list(combined));
    // Listing the dict gives its keys in insertion order; a NULL result means Python raised, and
    // that error is rethrown.
    nb::list merged = nb::steal<nb::list>(PySequence_List(unique.ptr()));
    if (!merged.is_valid()) throw nb::python_error();
    meta["component_names"] = merged;

    // Earlier key entries are kept, and the entry of every merged name is recomputed from
    // `component_dataset_key`.
    nb::dict key_map;
    nb::object previous = meta.attr("get")("component_dataset_keys", nb::dict());
    key_map.attr("update")(previous);
    for (nb::handle name : merged) key_map[name] = key_of(name);
    meta["component_dataset_keys"] = key_map;

    // One timestamp serves both fields, so they always match after a supplement.
    nb::object updated_at = pandas().attr("Timestamp").attr("now")().attr("isoformat")();
    meta["updated_at"] = updated_at;
    meta["component_supplemented_at"] = updated_at;

    // Rewritten through a temporary file and a rename: a crash or a full disk midway must
    // not leave a truncated metadata file, which would lose the whole store.
    self.attr("_write_metadata")(metadata);
    // The manifest is written from the same updated metadata dict after the metadata file.
    self.attr("_write_manifest")(self.attr("store_dir"), metadata);
    self.attr("_remove_leftovers")(metadata);
    return written;
}

}  // namespace

// Both arguments must be a dict and a list. Returns the names whose masks were written, in the
// order they were given.
nb::list add_component_matrices(nb::handle self, nb::handle component_matrices,
                                nb::handle component_names) {
    orvanta::require_dict(component_matrices, "component_matrices");
    orvanta::require_list(component_names, "component_names");
    // Read, extend and rewrite the metadata under the writer lock: another writer's
    // metadata written in between would otherwise be lost, and its clean-up would
    // remove the files written here.
    nb::list written;
    // `with_context` enters the lock's context around the lambda. The result is assigned to
    // `written` outside the lambda so it survives the lock's scope.
    orvanta::with_context(self.attr("write_lock")(), [&](nb::handle) {
        written = add_missing_components(self, component_matrices, component_names);
    });
    return written;
}

}  // namespace prepare
