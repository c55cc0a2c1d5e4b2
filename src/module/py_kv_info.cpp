#include "module/py_kv_info.hpp"

#include "module/py_bindings.hpp"
#include "module/py_metadata.hpp"

namespace zelkio::bindings {
namespace {

// Builds the entry dicts. The keys are made once per parse and shared by every entry: making
// seventeen key strings per entry would cost more than the parse itself.
class kv_entry_converter {
public:
    py::dict operator()(std::size_t entry_id, const kv_entry& e) const {
        return make_dict_({
            py::int_(entry_id),
            py::str(e.name),
            py::int_(e.layer_id),
            py::int_(e.kv_role),
            py::int_(e.sequence_id),
            py::int_(e.token_start),
            py::int_(e.token_count),
            to_int_list(e.shape),
            py::str(e.dtype),
            py::int_(e.payload.payload_offset),
            py::int_(e.payload.logical_nbytes),
            py::int_(e.payload.stored_nbytes),
            py::int_(e.payload.flags),
            py::int_(e.payload.codec),
            py::int_(e.payload.shuffle_elem_size),
            py::int_(e.payload.checksum_type),
            to_py_bytes(e.payload.checksum),
        });
    }

private:
    keyed_dict_maker<17> make_dict_{{"entry_id", "name", "layer_id", "kv_role", "sequence_id", "token_start",
                                     "token_count", "shape", "dtype", "payload_offset", "logical_nbytes",
                                     "stored_nbytes", "flags", "codec", "shuffle_elem_size", "checksum_type",
                                     "checksum"}};
};

}  // namespace

py::dict kv_container_to_python(const kv_container& kv) {
    const collector_pause pause;
    py::dict out;
    out["version"] = zelkkv_version;
    out["metadata"] = metadata_to_python(kv.metadata);
    py::list entries(kv.entries.size());
    const kv_entry_converter to_python;
    for (std::size_t i = 0; i < kv.entries.size(); ++i) entries[i] = to_python(i, kv.entries[i]);
    out["entries"] = entries;
    out["payload_offset"] = kv.payload_offset;
    return out;
}

}  // namespace zelkio::bindings
