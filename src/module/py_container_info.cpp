/*
 * Builds the Python dict that a container parse returns from a container_info: metadata, segment
 * dicts, MoE expert dicts, tensor records, header length, payload end, and footer overlay.
 * container_to_python builds everything except the tensor records, which come from a callback the
 * caller passes, so one caller can supply a list of tuples and another a table object.
 * tensor_record_converter turns each record into a fourteen-field tuple. It shares one bytes
 * object among all records whose checksum field is all zero, and one str for each distinct dtype
 * or storage-format text. Python's garbage collector is paused while the dict is built.
 */
#include "module/py_container_info.hpp"

#include "module/py_bindings.hpp"
#include "module/py_metadata.hpp"

namespace zelkio::bindings {

namespace {

// The chunk tuple has ten fields in this order, ending with the checksum as bytes.
py::tuple chunk_to_python(const chunk_descriptor& chunk) {
    return py::make_tuple(chunk.tensor_id, chunk.chunk_id, chunk.logical_offset, chunk.logical_nbytes,
                          chunk.payload_offset, chunk.stored_nbytes, chunk.codec, chunk.flags, chunk.checksum_type,
                          to_py_bytes(chunk.checksum));
}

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

py::dict moe_expert_to_python(const moe_expert_record& e, const tensor_records& tensors) {
    py::dict out;
    out["tensor_id"] = e.tensor_id;
    // tensor_id indexes the tensors of the same container, so this must run while info.tensors
    // still holds them.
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
    // An absent overlay gets empty bytes, not its checksum field.
    out["checksum"] = overlay.present ? to_py_bytes(overlay.checksum) : py::bytes();
    return out;
}

}  // namespace

// The bytes object for an all-zero checksum field is made once for each converter.
tensor_record_converter::tensor_record_converter() : zero_field_(to_py_bytes(checksum_field{})) {}

py::tuple tensor_record_converter::operator()(const tensor_record& tensor, const py::str& name) {
    py::list chunks(tensor.chunks.size());
    for (std::size_t i = 0; i < tensor.chunks.size(); ++i) chunks[i] = chunk_to_python(tensor.chunks[i]);
    const py::bytes checksum =
        tensor.payload.checksum == checksum_field{} ? zero_field_ : to_py_bytes(tensor.payload.checksum);
    return py::make_tuple(name, tensor.index, shared_text(tensor.logical_dtype), to_int_list(tensor.shape),
                          tensor.payload.payload_offset, tensor.payload.logical_nbytes, tensor.payload.stored_nbytes,
                          tensor.payload.flags, tensor.payload.codec, tensor.payload.shuffle_elem_size,
                          tensor.payload.checksum_type, checksum, shared_text(tensor.storage_format), chunks);
}

// This is a linear search over the texts already made; for example, 1000 tensors all of dtype
// "F16" share one str. It returns the stored object, so equal texts are the same Python object.
py::str tensor_record_converter::shared_text(const std::string& value) {
    for (const auto& [text, object] : texts_) {
        if (text == value) return object;
    }
    return texts_.emplace_back(value, py::str(value)).second;
}

py::list tensor_records_to_python(const tensor_records& tensors) {
    tensor_record_converter to_python;
    py::list out(tensors.size());
    // One converter serves the whole list, so the shared texts and zero field are reused across
    // every record.
    for (std::size_t i = 0; i < tensors.size(); ++i) out[i] = to_python(tensors[i], py::str(tensors[i].name));
    return out;
}

py::dict container_to_python(const container_info& info, const std::function<py::object()>& tensor_records) {
    // The collector stays paused for the whole build, and the destructor re-enables it on return
    // or on an exception, but only if it was enabled before.
    const collector_pause pause;
    py::dict out;
    // The version written here is always 1.
    out["version"] = 1;
    out["metadata"] = metadata_to_python(info.metadata);
    py::list segments(info.segments.size());
    for (std::size_t i = 0; i < info.segments.size(); ++i) segments[i] = segment_to_python(info.segments[i]);
    py::list experts(info.moe_experts.size());
    for (std::size_t i = 0; i < info.moe_experts.size(); ++i) {
        experts[i] = moe_expert_to_python(info.moe_experts[i], info.tensors);
    }
    // The callback runs only after the segments and experts are built, which lets it move the
    // tensors out of info.
    out["tensor_records"] = tensor_records();
    out["segments"] = segments;
    out["moe_experts"] = experts;
    out["header_length"] = info.header_length;
    out["payload_end"] = info.payload_end;
    out["footer_overlay"] = overlay_to_python(info.overlay);
    return out;
}

}  // namespace zelkio::bindings
