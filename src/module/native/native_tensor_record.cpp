#include "module/native/native_tensor_record.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "module/native/native_bindings.hpp"
#include "module/py_bindings.hpp"

namespace zelkio::native {
namespace {

using bindings::to_int_list;
using bindings::to_py_bytes;

checksum_field to_field(const py::bytes& value) {
    const std::string bytes = value;
    checksum_field field{};
    if (bytes.size() != field.size()) throw py::value_error("a checksum field is 32 bytes");
    std::memcpy(field.data(), bytes.data(), field.size());
    return field;
}

template <class Value>
auto payload_field(Value payload_descriptor::* member) {
    return [member](const named_record& tensor) { return tensor.record.payload.*member; };
}

std::string chunk_repr(const chunk_descriptor& c) {
    return py::str(
               "ChunkRecord(tensor_id={}, chunk_id={}, logical_offset={}, logical_nbytes={}, payload_offset={}, "
               "stored_nbytes={}, codec={}, flags={}, checksum_type={}, checksum={!r})")
        .format(c.tensor_id, c.chunk_id, c.logical_offset, c.logical_nbytes, c.payload_offset, c.stored_nbytes, c.codec,
                c.flags, c.checksum_type, to_py_bytes(c.checksum))
        .cast<std::string>();
}

std::string tensor_repr(const named_record& tensor) {
    const tensor_record& t = tensor.record;
    const payload_descriptor& p = t.payload;
    std::string chunks;
    for (const chunk_descriptor& chunk : t.chunks) {
        if (!chunks.empty()) chunks += ", ";
        chunks += chunk_repr(chunk);
    }
    return py::str(
               "TensorRecord(name={!r}, index={}, dtype={!r}, shape={}, payload_offset={}, logical_nbytes={}, "
               "stored_nbytes={}, flags={}, codec={}, shuffle_elem_size={}, checksum_type={}, checksum={!r}, "
               "storage_format={!r}, chunks=[{}])")
        .format(tensor.name, t.index, t.logical_dtype, to_int_list(t.shape), p.payload_offset, p.logical_nbytes,
                p.stored_nbytes, p.flags, p.codec, p.shuffle_elem_size, p.checksum_type, to_py_bytes(p.checksum),
                t.storage_format, chunks)
        .cast<std::string>();
}

// The chunks of `tensor` that start in its logical bytes [first, end), as a tensor of their own
// whose logical bytes count from `first`.
named_record chunk_run(const named_record& tensor, std::uint64_t first, std::uint64_t end) {
    named_record run = tensor;
    run.record.chunks.clear();
    run.record.payload.logical_nbytes = 0;
    run.record.payload.stored_nbytes = 0;
    for (const chunk_descriptor& chunk : tensor.record.chunks) {
        if (chunk.logical_offset < first || chunk.logical_offset >= end) continue;
        chunk_descriptor& rebased = run.record.chunks.emplace_back(chunk);
        rebased.logical_offset -= first;
        run.record.payload.logical_nbytes += chunk.logical_nbytes;
        run.record.payload.stored_nbytes += chunk.stored_nbytes;
    }
    return run;
}

}  // namespace

const tensor_record& record_of(const py::handle& object) { return py::cast<const named_record&>(object).record; }

void def_tensor_record(py::module_& m) {
    py::class_<chunk_descriptor>(m, "ChunkRecord",
                                 "One chunk of a chunked tensor (payload_offset counts from the data section's start).")
        .def(py::init([](std::uint32_t tensor_id, std::uint32_t chunk_id, std::uint64_t logical_offset,
                         std::uint64_t logical_nbytes, std::uint64_t payload_offset, std::uint64_t stored_nbytes,
                         std::uint32_t codec, std::uint32_t flags, std::uint32_t checksum_type,
                         const py::bytes& checksum) {
                 return chunk_descriptor{tensor_id,     chunk_id, logical_offset, logical_nbytes, payload_offset,
                                         stored_nbytes, codec,    flags,          checksum_type,  to_field(checksum)};
             }),
             py::arg("tensor_id"), py::arg("chunk_id"), py::arg("logical_offset"), py::arg("logical_nbytes"),
             py::arg("payload_offset"), py::arg("stored_nbytes"), py::arg("codec"), py::arg("flags"),
             py::arg("checksum_type"), py::arg("checksum"))
        .def_readonly("tensor_id", &chunk_descriptor::tensor_id)
        .def_readonly("chunk_id", &chunk_descriptor::chunk_id)
        .def_readonly("logical_offset", &chunk_descriptor::logical_offset)
        .def_readonly("logical_nbytes", &chunk_descriptor::logical_nbytes)
        .def_readonly("payload_offset", &chunk_descriptor::payload_offset)
        .def_readonly("stored_nbytes", &chunk_descriptor::stored_nbytes)
        .def_readonly("codec", &chunk_descriptor::codec)
        .def_readonly("flags", &chunk_descriptor::flags)
        .def_readonly("checksum_type", &chunk_descriptor::checksum_type)
        .def_property_readonly("checksum", [](const chunk_descriptor& c) { return to_py_bytes(c.checksum); })
        .def("__repr__", &chunk_repr);

    py::class_<named_record>(m, "TensorRecord",
                             "One tensor of a parse (payload_offset counts from the data section's start); a\n"
                             "chunked tensor's bytes are described by its chunks, in logical order.")
        .def(py::init([](py::str name, std::uint64_t index, std::string dtype, std::vector<std::uint64_t> shape,
                         std::uint64_t payload_offset, std::uint64_t logical_nbytes, std::uint64_t stored_nbytes,
                         std::uint32_t flags, std::uint32_t codec, std::uint32_t shuffle_elem_size,
                         std::uint32_t checksum_type, const py::bytes& checksum, std::string storage_format,
                         std::vector<chunk_descriptor> chunks) {
                 named_record tensor{.record = {}, .name = std::move(name)};
                 tensor_record& t = tensor.record;
                 t.name = tensor.name.cast<std::string>();
                 t.index = index;
                 t.logical_dtype = std::move(dtype);
                 t.shape = std::move(shape);
                 t.storage_format = std::move(storage_format);
                 t.payload = {payload_offset, stored_nbytes,     logical_nbytes, flags,
                              codec,          shuffle_elem_size, checksum_type,  to_field(checksum)};
                 t.chunks = std::move(chunks);
                 return tensor;
             }),
             py::arg("name"), py::arg("index"), py::arg("dtype"), py::arg("shape"), py::arg("payload_offset"),
             py::arg("logical_nbytes"), py::arg("stored_nbytes"), py::arg("flags"), py::arg("codec"),
             py::arg("shuffle_elem_size"), py::arg("checksum_type"), py::arg("checksum"),
             py::arg("storage_format") = std::string(storage_raw_dense),
             py::arg("chunks") = std::vector<chunk_descriptor>{})
        .def_readonly("name", &named_record::name)
        .def_property_readonly("index", [](const named_record& t) { return t.record.index; })
        .def_property_readonly("dtype", [](const named_record& t) { return t.record.logical_dtype; })
        .def_property_readonly("shape", [](const named_record& t) { return to_int_list(t.record.shape); })
        .def_property_readonly("storage_format", [](const named_record& t) { return t.record.storage_format; })
        .def_property_readonly(
            "is_chunked", [](const named_record& t) { return t.record.storage_format == storage_chunked_raw_dense; })
        .def_property_readonly("payload_offset", payload_field(&payload_descriptor::payload_offset))
        .def_property_readonly("logical_nbytes", payload_field(&payload_descriptor::logical_nbytes))
        .def_property_readonly("stored_nbytes", payload_field(&payload_descriptor::stored_nbytes))
        .def_property_readonly("flags", payload_field(&payload_descriptor::flags))
        .def_property_readonly("codec", payload_field(&payload_descriptor::codec))
        .def_property_readonly("shuffle_elem_size", payload_field(&payload_descriptor::shuffle_elem_size))
        .def_property_readonly("checksum_type", payload_field(&payload_descriptor::checksum_type))
        .def_property_readonly("checksum", [](const named_record& t) { return to_py_bytes(t.record.payload.checksum); })
        .def_property_readonly("chunks", [](const named_record& t) { return py::cast(t.record.chunks); })
        .def("chunk_run", &chunk_run, py::arg("first"), py::arg("end"),
             "The chunks that start in logical bytes [first, end), as a tensor of their own whose logical\n"
             "bytes count from `first`.")
        .def("__repr__", &tensor_repr);
}

}  // namespace zelkio::native
