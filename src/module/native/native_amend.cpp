// Appending an amendment to a ZELK file that the caller has open and holds locked, so that its
// own parse and carry-over of earlier amendments and this append see one end of file.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "container/container_parser.hpp"
#include "container/footer_overlay_appender.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_metadata.hpp"
#include "module/py_metadata.hpp"

namespace zelkio::native {

void def_amend(py::module_& m) {
    m.def(
        "append_footer_overlay_fd",
        [](int fd, const std::string& path, const py::dict& metadata, std::uint64_t generation) {
            require_footer_overlay_generation(generation);
            const prepared_footer_overlay overlay = prepare_footer_overlay(metadata_from_python(metadata), generation);
            const off_t end = ::lseek(fd, 0, SEEK_END);
            if (end < 0) throw io_error(concat(path, ": failed to seek ZELK file"), errno);
            const std::uint64_t base_size = bindings::with_host_errors([&] {
                return parse_container_fd(fd, path, static_cast<std::uint64_t>(end), dtype_set::extended).payload_end;
            });
            py::gil_scoped_release release;
            append_footer_overlay(fd, static_cast<std::uint64_t>(end), overlay, base_size, path);
        },
        py::arg("fd"), py::arg("path"), py::arg("metadata"), py::arg("generation"),
        "Appends an amendment (footer overlay) of `generation` to the ZELK file open for reading and writing at "
        "`fd`, after checking that the file parses, and syncs it. The caller holds the file's exclusive lock.");
}

}  // namespace zelkio::native
