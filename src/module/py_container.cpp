// Bindings of the ZELK tensor container: parsing, writing, and appending footer overlays.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/container_parser.hpp"
#include "container/container_writer.hpp"
#include "container/footer_overlay_appender.hpp"
#include "module/py_bindings.hpp"
#include "module/py_container_info.hpp"
#include "module/py_metadata.hpp"
#include "module/py_tensor_dict.hpp"

namespace zelkio::bindings {

namespace {

py::dict parse_to_python(const container_info& info) {
    return container_to_python(info, [&] { return tensor_records_to_python(info.tensors); });
}

// Reads one tensor dict in the writer's order, with the core's checks at their places.
// Missing required keys raise the dict's KeyError; values that do not convert, pybind11's errors.
tensor_write_entry read_tensor_dict(const py::handle& item, const std::string& path) {
    const py::dict tensor = tensor_dict(item, "write_file");
    tensor_write_entry entry;
    entry.name = py::cast<std::string>(tensor["name"]);
    entry.logical_dtype = py::cast<std::string>(tensor["logical_dtype"]);
    if (auto format = optional_key<std::string>(tensor, "storage_format")) entry.storage_format = std::move(*format);
    entry.shape = shape_from_python(tensor);
    entry.payload_offset = py::cast<std::uint64_t>(tensor["payload_offset"]);
    set_logical_nbytes(entry, optional_key<std::uint64_t>(tensor, "logical_nbytes"));
    entry.stored_nbytes = optional_key<std::uint64_t>(tensor, "stored_nbytes").value_or(entry.logical_nbytes);
    entry.tensor_flags = optional_key<std::uint32_t>(tensor, "tensor_flags").value_or(0);
    entry.compression_codec = optional_key<std::uint32_t>(tensor, "compression_codec").value_or(0);
    entry.shuffle_elem_size = optional_key<std::uint32_t>(tensor, "shuffle_elem_size").value_or(0);
    entry.checksum_type = optional_key<std::uint32_t>(tensor, "checksum_type").value_or(0);
    set_checksum(entry, optional_key<std::string>(tensor, "checksum"), path);
    entry.src_filename = py::cast<std::string>(tensor["src_filename"]);
    entry.src_offset = py::cast<std::uint64_t>(tensor["src_offset"]);
    return entry;
}

}  // namespace

void def_parse_metadata(py::module_& m) {
    m.def("parse_metadata_fd", [](std::int32_t fd, const std::string& path, std::uint64_t file_size) {
        return with_host_errors([&] { return parse_to_python(parse_container_fd(fd, path, file_size)); });
    });
    m.def("parse_metadata_buffer", [](std::uint64_t address, std::uint64_t length, const std::string& path) {
        const auto* data = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
        return with_host_errors([&] { return parse_to_python(parse_container_memory(data, length, path)); });
    });
}

void def_write_file(py::module_& m) {
    m.def("write_file",
          [](const std::string& path, const py::list& tensors, const py::dict& metadata, std::uint64_t alignment) {
              require_container_alignment(alignment);
              std::string image = begin_header_image(py::len(tensors), metadata_from_python(metadata));
              std::vector<tensor_write_entry> entries;
              for (const py::handle item : tensors) {
                  entries.push_back(read_tensor_dict(item, path));
                  append_tensor_record(image, entries.back());
              }
              py::gil_scoped_release release;
              write_container_file(path, image, alignment, entries);
          });
}

void def_append_footer_overlay_file(py::module_& m) {
    m.def(
        "append_footer_overlay_file", [](const std::string& path, const py::dict& metadata, std::uint64_t generation) {
            require_footer_overlay_generation(generation);
            const prepared_footer_overlay overlay = prepare_footer_overlay(metadata_from_python(metadata), generation);
            footer_overlay_target target = [&] {
                py::gil_scoped_release release;  // the lock may be held by another thread of this process
                return open_footer_overlay_target(path);
            }();
            const std::uint64_t base_size =
                with_host_errors([&] { return parse_container_fd(target.fd.get(), path, target.size).payload_end; });
            py::gil_scoped_release release;
            append_footer_overlay(target.fd.get(), target.size, overlay, base_size, path);
        });
}

}  // namespace zelkio::bindings
