// Bindings of the ZELKKV container: parser, writer and entry decode.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvcache/kv_container.hpp"
#include "kvcache/kv_writer.hpp"
#include "module/py_bindings.hpp"
#include "module/py_kv_info.hpp"
#include "module/py_metadata.hpp"
#include "module/py_payload.hpp"

namespace zelkio::bindings {
namespace {

template <class T>
T value_or(const py::dict& entry, const char* key, T fallback) {
    return entry.contains(key) ? entry[key].cast<T>() : fallback;
}

// Converts one entry dict, reading its keys in the order the format's writer defines (so the
// first failing key or check decides the error), and appends its payload to `data_image`.
kv_entry kv_entry_from_python(const py::handle& item, std::size_t position, std::string& data_image,
                              const std::string& path) {
    const auto dict = item.cast<py::dict>();
    kv_entry e;
    e.name = dict.contains("name") ? dict["name"].cast<std::string>() : "kv." + std::to_string(position);
    e.dtype = dict["logical_dtype"].cast<std::string>();
    const auto data_object = dict["data"].cast<py::bytes>();
    const std::string_view data(data_object);
    e.payload.payload_offset = data_image.size();
    data_image.append(data);
    const py::object shape = dict["shape"];
    const std::size_t ndim = py::len(shape);
    for (std::size_t d = 0; d < ndim; ++d) e.shape.push_back(shape[py::int_(d)].cast<std::uint64_t>());
    e.payload.logical_nbytes = value_or<std::uint64_t>(dict, "logical_nbytes", data.size());
    e.payload.stored_nbytes = value_or<std::uint64_t>(dict, "stored_nbytes", data.size());
    require_kv_stored_nbytes(e.payload.stored_nbytes, data.size());
    e.payload.checksum_type = value_or<std::uint32_t>(dict, "checksum_type", checksum_types::SHA256);
    std::optional<py::bytes> given;
    if (dict.contains("checksum")) given = dict["checksum"].cast<py::bytes>();
    e.payload.checksum =
        kv_checksum_field(e.payload.checksum_type, given ? std::optional<std::string_view>(*given) : std::nullopt,
                          {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, path);
    e.layer_id = value_or<std::uint32_t>(dict, "layer_id", 0);
    e.kv_role = value_or<std::uint32_t>(dict, "kv_role", 0);
    e.sequence_id = value_or<std::uint64_t>(dict, "sequence_id", 0);
    e.token_start = value_or<std::uint64_t>(dict, "token_start", 0);
    e.token_count = value_or<std::uint64_t>(dict, "token_count", 0);
    e.payload.flags = value_or<std::uint32_t>(dict, "flags", 0);
    e.payload.codec = value_or<std::uint32_t>(dict, "codec", 0);
    e.payload.shuffle_elem_size = value_or<std::uint32_t>(dict, "shuffle_elem_size", 0);
    return e;
}

}  // namespace

void def_parse_kv_fd(py::module_& m) {
    m.def("parse_kv_fd", [](std::int32_t fd, const std::string& path, std::uint64_t file_size) {
        return with_host_errors([&] { return kv_container_to_python(parse_kv_fd(fd, path, file_size)); });
    });
}

void def_write_kv_file(py::module_& m) {
    m.def("write_kv_file",
          [](const std::string& path, const py::iterable& entries, const py::dict& metadata, std::uint64_t alignment) {
              require_kv_alignment(alignment);
              std::vector<py::object> items;
              for (const py::handle item : entries) items.push_back(py::reinterpret_borrow<py::object>(item));
              const metadata_dict encoded_metadata = metadata_from_python(metadata);
              require_kv_alignment_recorded(encoded_metadata, alignment);
              std::string header_image = begin_kv_header_image(items.size(), encoded_metadata);
              std::string data_image;
              for (std::size_t i = 0; i < items.size(); ++i) {
                  append_kv_record(header_image, kv_entry_from_python(items[i], i, data_image, path));
              }
              py::gil_scoped_release release;
              write_kv_image(path, header_image, alignment, data_image);
          });
}

void def_decode_kv_entry_fd(py::module_& m) {
    def_payload_decoder(m, "decode_kv_entry_fd", std::string(kv_entry_label), "ZELKKV checksum field must be 32 bytes");
}

}  // namespace zelkio::bindings
