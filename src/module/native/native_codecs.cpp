// Codecs over bytes in memory.
#include <cstdint>
#include <span>
#include <string_view>

#include "module/native/native_bindings.hpp"
#include "module/py_bindings.hpp"
#include "payload/codecs.hpp"

namespace zelkio::native {

void def_codecs(py::module_& m) {
    m.def(
        "zstd_compress",
        [](const py::bytes& data, std::int32_t level) {
            const std::string_view view(data);
            payload_buffer frame;
            {
                py::gil_scoped_release release;
                frame = zstd_compress_payload(
                    std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()), level);
            }
            return bindings::to_py_bytes({frame.data(), frame.size()});
        },
        py::arg("data"), py::arg("level") = 3,
        "One zstd frame of `data` at `level`, exactly as the encoder stores a compressed tensor.");
}

}  // namespace zelkio::native
