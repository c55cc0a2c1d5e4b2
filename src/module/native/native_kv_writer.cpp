// Writing ZELKKV caches with metadata of every value type.
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvcache/kv_container.hpp"
#include "kvcache/kv_writer.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_metadata.hpp"

namespace zelkio::native {

void def_kv_writer(py::module_& m) {
    m.def(
        "write_kv",
        [](const std::string& path, const py::list& items, const py::dict& metadata, std::uint64_t alignment) {
            require_kv_alignment(alignment);
            const metadata_dict converted = metadata_from_python(metadata);
            require_kv_alignment_recorded(converted, alignment);
            std::string header = begin_kv_header_image(py::len(items), converted);
            std::string data;
            for (const py::handle item : items) {
                const auto fields = py::cast<py::tuple>(item);
                kv_entry entry;
                entry.name = py::cast<std::string>(fields[0]);
                entry.layer_id = py::cast<std::uint32_t>(fields[1]);
                entry.kv_role = py::cast<std::uint32_t>(fields[2]);
                entry.sequence_id = py::cast<std::uint64_t>(fields[3]);
                entry.token_start = py::cast<std::uint64_t>(fields[4]);
                entry.token_count = py::cast<std::uint64_t>(fields[5]);
                entry.dtype = py::cast<std::string>(fields[6]);
                entry.shape = py::cast<std::vector<std::uint64_t>>(fields[7]);
                const auto bytes = py::cast<py::bytes>(fields[8]);
                const std::string_view payload(bytes);
                entry.payload_offset = data.size();
                entry.logical_nbytes = entry.stored_nbytes = payload.size();
                entry.checksum_type = py::cast<std::uint32_t>(fields[9]);
                entry.checksum =
                    kv_checksum_field(entry.checksum_type, std::nullopt,
                                      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, path);
                data.append(payload);
                append_kv_record(header, entry);
            }
            py::gil_scoped_release release;
            write_kv_image(path, header, alignment, data);
        },
        py::arg("path"), py::arg("entries"), py::arg("metadata"), py::arg("alignment"),
        "Writes a whole ZELKKV cache from (name, layer_id, kv_role, sequence_id, token_start, token_count, dtype, "
        "shape, data, checksum_type) tuples; metadata of every value type.");
}

}  // namespace zelkio::native
