// Writing ZELK files from tensors in memory, with metadata of every value type.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "container/memory_writer.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_metadata.hpp"

namespace zelkio::native {
namespace {

// (name, dtype, shape, address or None, nbytes[, source_fd, source_offset]) tuples, as the
// Python side builds them.
std::vector<memory_tensor> tensors_from_python(const py::list& items) {
    // One memory_tensor per tuple, in list order; reserving up front keeps the references taken by
    // emplace_back valid.
    std::vector<memory_tensor> tensors;
    tensors.reserve(py::len(items));
    for (const py::handle item : items) {
        const auto fields = py::cast<py::tuple>(item);
        memory_tensor& tensor = tensors.emplace_back();
        tensor.name = py::cast<std::string>(fields[0]);
        tensor.dtype = py::cast<std::string>(fields[1]);
        tensor.shape = py::cast<std::vector<std::uint64_t>>(fields[2]);
        // With address None, data keeps its default, and the bytes come only from the source file
        // named by the last two fields.
        if (!fields[3].is_none()) {
            // The address arrives as a Python int and becomes a byte pointer through uintptr_t;
            // the caller must keep those bytes valid until write_zelk returns.
            tensor.data =
                reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(py::cast<std::uint64_t>(fields[3])));
        }
        tensor.nbytes = py::cast<std::uint64_t>(fields[4]);
        // Only the seven-field form carries a source descriptor and an offset into that file.
        if (fields.size() > 5) {
            tensor.source_fd = py::cast<int>(fields[5]);
            tensor.source_offset = py::cast<std::uint64_t>(fields[6]);
        }
    }
    return tensors;
}

}  // namespace

// Registers write_zelk; the lambda converts its Python arguments and checks them while the GIL is
// held, then releases it for the write and the digest amendment.
void def_writer(py::module_& m) {
    m.def(
        "write_zelk",
        [](int fd, const std::string& path, const py::list& items, const py::dict& metadata, std::uint64_t alignment,
           bool compress, std::int32_t level, double min_ratio, std::uint32_t shuffle, std::uint64_t chunk_bytes,
           std::uint32_t checksum_type, std::uint32_t workers, const py::object& progress, std::uint64_t chunk_above) {
            std::vector<memory_tensor> tensors = tensors_from_python(items);
            // The mappings made for source-backed tensors are held in `sources` until the lambda
            // returns, so they last through the whole write.
            const std::vector<file_mapping> sources = map_tensor_sources(tensors);
            metadata_dict converted = metadata_from_python(metadata);
            // Values above when_smaller raise ValueError before anything is written; for example,
            // 3 is rejected while 0, 1 and 2 pass.
            if (shuffle > static_cast<std::uint32_t>(shuffle_choice::when_smaller)) {
                throw py::value_error("shuffle choice is unknown");
            }
            const memory_write_options options{.try_zstd = compress,
                                               .level = level,
                                               .min_ratio = min_ratio,
                                               .shuffle = static_cast<shuffle_choice>(shuffle),
                                               .chunk_bytes = chunk_bytes,
                                               .chunk_above = chunk_above,
                                               .checksum_type = checksum_type,
                                               .workers = workers};
            // This check runs with the GIL still held, before the file is touched.
            check_memory_write(tensors, alignment, options);
            // `written` stays empty when progress is None.
            std::function<void(std::uint64_t)> written;
            if (!progress.is_none()) {
                // Capturing `progress` by reference holds because the callback is only called
                // inside write_container_from_memory, within this lambda. It is called after the
                // GIL has been released, so it takes the GIL back for each Python call.
                written = [&progress](std::uint64_t bytes) {
                    const py::gil_scoped_acquire hold;
                    progress(bytes);
                };
            }
            // The GIL stays released to the end of the lambda, covering both the container write
            // and the digest append.
            py::gil_scoped_release release;
            const written_container container =
                write_container_from_memory(fd, path, tensors, std::move(converted), alignment, options, written);
            // This runs after the container is fully written and reuses the `container` result it
            // returned.
            append_header_digest(fd, path, container, {});
        },
        py::arg("fd"), py::arg("path"), py::arg("tensors"), py::arg("metadata"), py::arg("alignment"),
        py::arg("compress"), py::arg("level"), py::arg("min_ratio"), py::arg("shuffle"), py::arg("chunk_bytes"),
        py::arg("checksum_type"), py::arg("workers"), py::arg("progress") = py::none(), py::arg("chunk_above") = 0,
        "Writes a whole ZELK container into the empty file open at fd (messages name path) from tensors "
        "(name, dtype, shape, address, nbytes) whose bytes stay valid during the call; a tensor given as (name, "
        "dtype, shape, address, nbytes, source_fd, source_offset) has the same bytes at source_offset in the file open "
        "at source_fd, from which a raw payload is copied file to file; with address None they are read from that file "
        "alone (mapped for the call). shuffle: 0 never, 1 always, "
        "2 when a sample compresses smaller. Tensors above chunk_above bytes (0: above chunk_bytes) are stored as "
        "chunks of about chunk_bytes (0: none). progress(logical_bytes) is called after each payload or chunk is "
        "written. The file ends with its amendment of generation 1, which records the header digest.");
}

}  // namespace zelkio::native
