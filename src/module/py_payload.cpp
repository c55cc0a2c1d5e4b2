// Bindings of the payload pipeline: the tensor encoder, file checksums and tensor decoding.
#include <algorithm>
#include <string>
#include <vector>

#include "container/tensor_encoder.hpp"
#include "module/py_bindings.hpp"
#include "module/py_payload.hpp"
#include "module/py_tensor_dict.hpp"
#include "payload/checksums.hpp"
#include "payload/decode.hpp"

namespace zelkio::bindings {
namespace {

// Throws std::runtime_error `message` unless `bytes` holds exactly one checksum field.
checksum_field to_checksum_field(const py::bytes& bytes, const char* message) {
    const std::string_view view(bytes);
    if (view.size() != checksum_field_size) throw std::runtime_error(message);
    checksum_field field;
    std::copy(view.begin(), view.end(), field.begin());
    return field;
}

// Keys are read in this order, so a missing one raises the dict's KeyError for the first absent.
chunk_descriptor to_chunk_descriptor(const py::handle& item) {
    const auto chunk = item.cast<py::dict>();
    chunk_descriptor descriptor;
    descriptor.tensor_id = chunk["tensor_id"].cast<std::uint32_t>();
    descriptor.chunk_id = chunk["chunk_id"].cast<std::uint32_t>();
    descriptor.logical_offset = chunk["logical_offset"].cast<std::uint64_t>();
    descriptor.logical_nbytes = chunk["logical_size"].cast<std::uint64_t>();
    descriptor.payload_offset = chunk["payload_offset"].cast<std::uint64_t>();
    descriptor.stored_nbytes = chunk["stored_size"].cast<std::uint64_t>();
    descriptor.codec = chunk["codec"].cast<std::uint32_t>();
    descriptor.flags = chunk["flags"].cast<std::uint32_t>();
    descriptor.checksum_type = chunk["checksum_type"].cast<std::uint32_t>();
    if (chunk.contains("checksum")) {
        descriptor.checksum =
            to_checksum_field(chunk["checksum"].cast<py::bytes>(), "ZELK chunk checksum field must be 32 bytes");
    }
    return descriptor;
}

// Reads one tensor description for the encoder, keys in this order: a missing one raises the
// dict's KeyError, a value that does not convert pybind11's cast error. stored_nbytes must be
// there and convert, though the encoder replaces it.
tensor_write_entry read_encoder_tensor(const py::handle& item) {
    const py::dict tensor = tensor_dict(item, "encode_file_tensors");
    tensor_write_entry entry;
    entry.name = py::cast<std::string>(tensor["name"]);
    entry.logical_dtype = py::cast<std::string>(tensor["logical_dtype"]);
    if (auto format = optional_key<std::string>(tensor, "storage_format")) entry.storage_format = std::move(*format);
    entry.shape = shape_from_python(tensor);
    entry.payload.logical_nbytes = py::cast<std::uint64_t>(tensor["logical_nbytes"]);
    entry.payload.stored_nbytes = py::cast<std::uint64_t>(tensor["stored_nbytes"]);
    entry.src_filename = py::cast<std::string>(tensor["src_filename"]);
    entry.src_offset = py::cast<std::uint64_t>(tensor["src_offset"]);
    return entry;
}

// The encoder's result dicts, ready for write_file. The keys and the output path are made once
// per call and shared by every dict.
class encoded_tensor_converter {
public:
    explicit encoded_tensor_converter(const std::string& path) : path_(path) {}

    py::dict operator()(const tensor_write_entry& e) const {
        return make_dict_({
            py::str(e.name),
            to_int_list(e.shape),
            py::str(e.logical_dtype),
            py::str(e.storage_format),
            py::int_(e.payload.payload_offset),
            py::int_(e.payload.logical_nbytes),
            py::int_(e.payload.stored_nbytes),
            py::int_(e.payload.flags),
            py::int_(e.payload.codec),
            py::int_(e.payload.shuffle_elem_size),
            path_,
            py::int_(e.src_offset),
        });
    }

private:
    keyed_dict_maker<12> make_dict_{{"name", "shape", "logical_dtype", "storage_format", "payload_offset",
                                     "logical_nbytes", "stored_nbytes", "tensor_flags", "compression_codec",
                                     "shuffle_elem_size", "src_filename", "src_offset"}};
    py::str path_;
};

}  // namespace

void def_encode_file_tensors(py::module_& m) {
    m.def("encode_file_tensors", [](const std::string& path, const py::list& tensors, std::uint32_t codec,
                                    std::int32_t compression_level, double min_ratio) {
        const tensor_encoder_options options(codec, compression_level, min_ratio);
        std::vector<tensor_write_entry> entries;
        entries.reserve(tensors.size());
        for (const py::handle item : tensors) entries.push_back(read_encoder_tensor(item));
        {
            py::gil_scoped_release release;
            encode_file_tensors(path, entries, options);
        }
        const encoded_tensor_converter to_python(path);
        py::list result(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) result[i] = to_python(entries[i]);
        return result;
    });
}

void def_payload_crc32_fd(py::module_& m) {
    m.def("payload_crc32_fd",
          [](std::int32_t fd, const std::string& path, std::uint64_t header_length, std::uint64_t file_size) {
              return payload_crc32_fd(fd, path, header_length, file_size);
          });
}

void def_payload_sha256_fd(py::module_& m) {
    m.def("payload_sha256_fd",
          [](std::int32_t fd, const std::string& path, std::uint64_t header_length, std::uint64_t file_size) {
              sha256_digest digest;
              {
                  py::gil_scoped_release release;
                  digest = payload_sha256_fd(fd, path, header_length, file_size);
              }
              return to_py_bytes(digest);
          });
}

void def_payload_decoder(py::module_& m, const char* name, std::string label, const char* checksum_size_message) {
    m.def(name, [label, checksum_size_message](
                    std::int32_t fd, const std::string& path, const std::string& payload_name,
                    std::uint64_t payload_offset, std::uint64_t stored_nbytes, std::uint64_t logical_nbytes,
                    std::uint32_t flags, std::uint32_t codec, std::uint32_t shuffle_elem_size,
                    std::uint32_t checksum_type, const py::bytes& checksum, std::uint64_t dst_ptr, bool dst_is_gpu) {
        const payload_descriptor payload{
            .payload_offset = payload_offset,
            .stored_nbytes = stored_nbytes,
            .logical_nbytes = logical_nbytes,
            .flags = flags,
            .codec = codec,
            .shuffle_elem_size = shuffle_elem_size,
            .checksum_type = checksum_type,
            .checksum = to_checksum_field(checksum, checksum_size_message),
        };
        py::gil_scoped_release release;
        decode_payload_to(fd, path, payload_name, payload, label, dst_ptr, dst_is_gpu);
    });
}

void def_decode_payload_fd(py::module_& m) {
    def_payload_decoder(m, "decode_payload_fd", "payload", "ZELK tensor checksum field must be 32 bytes");
}

void def_decode_chunks_fd(py::module_& m) {
    m.def("decode_chunks_fd", [](std::int32_t fd, const std::string& path, const std::string& tensor_name,
                                 std::uint64_t payload_base, const py::list& chunks, std::uint64_t logical_nbytes,
                                 std::uint32_t shuffle_elem_size, std::uint64_t dst_ptr, bool dst_is_gpu) {
        std::vector<chunk_descriptor> descriptors;
        descriptors.reserve(chunks.size());
        for (const py::handle item : chunks) descriptors.push_back(to_chunk_descriptor(item));
        py::gil_scoped_release release;
        decode_chunks(fd, path, tensor_name, payload_base, descriptors, logical_nbytes, shuffle_elem_size, dst_ptr,
                      dst_is_gpu);
    });
}

}  // namespace zelkio::bindings
