// Bindings of the payload pipeline: file checksums and tensor decoding.
#include <string>

#include "module/py_bindings.hpp"
#include "payload/checksums.hpp"

namespace zelkio::bindings {
namespace {

py::bytes to_bytes(std::span<const std::uint8_t> bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void def_payload_crc32_fd(py::module_& m) {
    m.def("payload_crc32_fd", [](std::int32_t fd, const std::string& path, std::uint64_t header_length,
                                 std::uint64_t file_size) {
        return payload_crc32_fd(fd, path, header_length, file_size);
    });
}

void def_payload_sha256_fd(py::module_& m) {
    m.def("payload_sha256_fd", [](std::int32_t fd, const std::string& path, std::uint64_t header_length,
                                  std::uint64_t file_size) {
        sha256_digest digest;
        {
            py::gil_scoped_release release;
            digest = payload_sha256_fd(fd, path, header_length, file_size);
        }
        return to_bytes(digest);
    });
}

}  // namespace zelkio::bindings
