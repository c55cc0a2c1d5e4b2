// Bindings of the ZELK tensor container: parsing, writing, and appending footer overlays.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/container_parser.hpp"
#include "container/container_writer.hpp"
#include "container/footer_overlay_appender.hpp"
#include "module/py_bindings.hpp"
#include "module/py_metadata.hpp"
#include "module/py_tensor_dict.hpp"

namespace zelkio::bindings {

namespace {

py::bytes field_bytes(const checksum_field& field) {
    return py::bytes(reinterpret_cast<const char*>(field.data()), field.size());
}

py::tuple chunk_to_python(const ChunkDescriptor& chunk) {
    return py::make_tuple(chunk.tensor_id, chunk.chunk_id, chunk.logical_offset, chunk.logical_size,
                          chunk.payload_offset, chunk.stored_size, chunk.codec, chunk.flags, chunk.checksum_type,
                          field_bytes(chunk.checksum));
}

// Builds the tensor record tuples of one parse. Dtypes and storage formats passed the parser's
// checks, so only a few distinct ones exist: each becomes one shared str. The all-zero checksum
// field of checksum-less payloads is one shared bytes object too (bytes are immutable).
class tensor_record_converter {
public:
    // Names become text here, after every check has passed: the first that is not UTF-8 raises
    // the interpreter's decoding error.
    py::tuple operator()(const tensor_record& tensor) {
        py::str name(tensor.name);
        py::list chunks(tensor.chunks.size());
        for (std::size_t i = 0; i < tensor.chunks.size(); ++i) chunks[i] = chunk_to_python(tensor.chunks[i]);
        const py::bytes checksum = tensor.checksum == checksum_field{} ? zero_field_ : field_bytes(tensor.checksum);
        return py::make_tuple(name, tensor.index, shared_text(tensor.logical_dtype), to_int_list(tensor.shape),
                              tensor.payload_offset, tensor.logical_nbytes, tensor.stored_nbytes, tensor.tensor_flags,
                              tensor.compression_codec, tensor.shuffle_elem_size, tensor.checksum_type, checksum,
                              shared_text(tensor.storage_format), chunks);
    }

private:
    py::str shared_text(const std::string& value) {
        for (const auto& [text, object] : texts_) {
            if (text == value) return object;
        }
        return texts_.emplace_back(value, py::str(value)).second;
    }

    std::vector<std::pair<std::string, py::str>> texts_;
    py::bytes zero_field_ = field_bytes(checksum_field{});
};

py::dict segment_to_python(const segment_record& s) {
    py::dict out;
    out["segment_id"] = s.segment_id;
    out["kind"] = s.kind;
    out["priority"] = s.priority;
    out["flags"] = s.flags;
    out["layer_start"] = s.layer_start;
    out["layer_end"] = s.layer_end;
    out["expert_start"] = s.expert_start;
    out["expert_end"] = s.expert_end;
    out["payload_offset"] = s.payload_offset;
    out["payload_size"] = s.payload_size;
    out["first_tensor_id"] = s.first_tensor_id;
    out["tensor_count"] = s.tensor_count;
    out["prefetch_group"] = s.prefetch_group;
    out["device_hint"] = s.device_hint;
    out["cache_policy"] = s.cache_policy;
    return out;
}

py::dict moe_expert_to_python(const moe_expert_record& e, const std::deque<tensor_record>& tensors) {
    py::dict out;
    out["tensor_id"] = e.tensor_id;
    out["tensor_name"] = py::str(tensors[e.tensor_id].name);
    out["layer_id"] = e.layer_id;
    out["expert_id"] = e.expert_id;
    out["expert_role"] = e.expert_role;
    out["segment_id"] = e.segment_id;
    out["prefetch_group"] = e.prefetch_group;
    out["cache_policy"] = e.cache_policy;
    return out;
}

py::dict overlay_to_python(const footer_overlay& overlay) {
    py::dict out;
    out["present"] = overlay.present;
    out["generation"] = overlay.generation;
    out["overlay_offset"] = overlay.overlay_offset;
    out["overlay_size"] = overlay.overlay_size;
    out["base_size"] = overlay.base_size;
    out["checksum"] = overlay.present
                          ? py::bytes(reinterpret_cast<const char*>(overlay.checksum.data()), overlay.checksum.size())
                          : py::bytes();
    return out;
}

py::dict container_to_python(const container_info& info) {
    const collector_pause pause;
    py::dict out;
    out["version"] = 1;
    out["metadata"] = metadata_to_python(info.metadata);
    tensor_record_converter to_python;
    py::list tensors(info.tensors.size());
    for (std::size_t i = 0; i < info.tensors.size(); ++i) tensors[i] = to_python(info.tensors[i]);
    out["tensor_records"] = tensors;
    py::list segments(info.segments.size());
    for (std::size_t i = 0; i < info.segments.size(); ++i) segments[i] = segment_to_python(info.segments[i]);
    out["segments"] = segments;
    py::list experts(info.moe_experts.size());
    for (std::size_t i = 0; i < info.moe_experts.size(); ++i) {
        experts[i] = moe_expert_to_python(info.moe_experts[i], info.tensors);
    }
    out["moe_experts"] = experts;
    out["header_length"] = info.header_length;
    out["payload_end"] = info.payload_end;
    out["footer_overlay"] = overlay_to_python(info.overlay);
    return out;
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
        return with_host_errors([&] { return container_to_python(parse_container_fd(fd, path, file_size)); });
    });
    m.def("parse_metadata_buffer", [](std::uint64_t address, std::uint64_t length, const std::string& path) {
        const auto* data = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
        return with_host_errors([&] { return container_to_python(parse_container_memory(data, length, path)); });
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
