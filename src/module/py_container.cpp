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

// The tensor records come back as a list of tuples built from info.tensors, where open_zelk builds
// a tensor_table object instead.
py::dict parse_to_python(const container_info& info) {
    return container_to_python(info, [&] { return tensor_records_to_python(info.tensors); });
}

}  // namespace

void def_parse_metadata(py::module_& m) {
    m.def("parse_metadata_fd", [](std::int32_t fd, const std::string& path, std::uint64_t file_size) {
        // The caller supplies file_size, and the parse of descriptor fd uses it.
        return with_host_errors([&] { return parse_to_python(parse_container_fd(fd, path, file_size)); });
    });
    m.def("parse_metadata_buffer", [](std::uint64_t address, std::uint64_t length, const std::string& path) {
        // The Python int address becomes a pointer, and `length` bytes from it must stay readable
        // during the parse.
        const auto* data = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
        return with_host_errors([&] { return parse_to_python(parse_container_memory(data, length, path)); });
    });
}

void def_write_file(py::module_& m) {
    m.def("write_file",
          [](const std::string& path, const py::list& tensors, const py::dict& metadata, std::uint64_t alignment) {
              // Alignment is checked before the header is begun or any tensor dict is read.
              require_container_alignment(alignment);
              // The header image starts from the tensor count and the metadata, and one record is
              // appended for each tensor dict, in list order. The entries are kept for the payload
              // write.
              std::string image = begin_header_image(py::len(tensors), metadata_from_python(metadata));
              std::vector<tensor_write_entry> entries;
              for (const py::handle item : tensors) {
                  entries.push_back(read_tensor_dict(item, path));
                  append_tensor_record(image, entries.back());
              }
              // Every Python object has been read by now, so the GIL is released only for the file
              // write.
              py::gil_scoped_release release;
              write_container_file(path, image, alignment, entries);
          });
}

void def_append_footer_overlay_file(py::module_& m) {
    m.def(
        "append_footer_overlay_file", [](const std::string& path, const py::dict& metadata, std::uint64_t generation) {
            // The generation is checked before the overlay is prepared or the file is opened.
            require_footer_overlay_generation(generation);
            const prepared_footer_overlay overlay = prepare_footer_overlay(metadata_from_python(metadata), generation);
            footer_overlay_target target = [&] {
                py::gil_scoped_release release;  // the lock may be held by another thread of this process
                return open_footer_overlay_target(path);
            }();
            // The parse runs with the GIL held; its payload_end becomes the base size that the
            // overlay records.
            const std::uint64_t base_size =
                with_host_errors([&] { return parse_container_fd(target.fd.get(), path, target.size).payload_end; });
            py::gil_scoped_release release;
            append_footer_overlay(target.fd.get(), target.size, overlay, base_size, path);
        });
}

}  // namespace zelkio::bindings
