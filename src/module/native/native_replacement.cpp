// Files that replace another only once they are whole: the one replacement_file of the core, for
// the package's writers, and the container writer into such a file.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/output_file.hpp"
#include "common/text.hpp"
#include "container/container_writer.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_metadata.hpp"
#include "module/py_metadata.hpp"
#include "module/py_tensor_dict.hpp"

namespace zelkio::native {
namespace {

// The Python face of a replacement_file: a context manager that drops the file unless committed.
class python_replacement_file {
public:
    python_replacement_file(const std::string& path, bool replace)
        : path_(path),
          file_(std::make_unique<replacement_file>(
              path, replace ? replacement_file::existing::replace : replacement_file::existing::keep)) {
        if (!file_->valid()) {
            const int error_number = errno;
            throw io_error(concat(path, ": failed to create file: ", std::strerror(error_number)), error_number);
        }
    }

    [[nodiscard]] int fd() const { return open_file().fd(); }
    [[nodiscard]] std::string reopen_path() const { return open_file().reopen_path(); }

    bool commit() {
        const bool placed = [&] {
            py::gil_scoped_release release;  // syncs wait for the device
            return open_file().commit();
        }();
        file_.reset();
        return placed;
    }

    void discard() { file_.reset(); }

private:
    [[nodiscard]] replacement_file& open_file() const {
        if (!file_) throw usage_error(concat(path_, ": the replacement file is already committed or discarded"));
        return *file_;
    }

    std::string path_;
    std::unique_ptr<replacement_file> file_;
};

}  // namespace

void def_replacement(py::module_& m) {
    py::class_<python_replacement_file>(
        m, "ReplacementFile",
        "A new file that takes the place of `path` only when committed, written as a temporary in its directory: "
        "anonymous where the file system allows (nothing survives a killed process), else a hidden name that the next "
        "writer in that directory removes. A symlink at `path` is followed and kept; a device, FIFO or socket is "
        "refused (OSError '<path>: not a regular file'). With replace=False nothing at `path` is ever touched: "
        "commit() returns False when the name is taken. A context manager that discards the file unless committed.")
        .def(py::init<const std::string&, bool>(), py::arg("path"), py::arg("replace") = true)
        .def_property_readonly("fd", &python_replacement_file::fd, "descriptor open for reading and writing")
        .def_property_readonly("path", &python_replacement_file::reopen_path,
                               "a path by which this process can open the uncommitted file")
        .def("commit", &python_replacement_file::commit,
             "Syncs the file and puts it in place, then syncs the directory; False when replace=False and the name "
             "is taken.")
        .def("discard", &python_replacement_file::discard)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](python_replacement_file& self, const py::args&) { self.discard(); });

    m.def(
        "use_anonymous_temporaries", [](bool enabled) { replacement_file::use_anonymous_temporaries(enabled); },
        py::arg("enabled"),
        "Testing aid: with False, new replacement files are hidden named files, as on a file system without "
        "O_TMPFILE.");

    m.def(
        "write_file_into",
        [](int fd, const std::string& path, const py::list& tensors, const py::dict& metadata, std::uint64_t alignment,
           const py::dict& amendment) {
            require_container_alignment(alignment);
            std::string image = begin_header_image(py::len(tensors), bindings::metadata_from_python(metadata));
            std::vector<tensor_write_entry> entries;
            for (const py::handle item : tensors) {
                entries.push_back(bindings::read_tensor_dict(item, path));
                append_tensor_record(image, entries.back());
            }
            metadata_dict first_amendment = metadata_from_python(amendment);
            py::gil_scoped_release release;
            const written_container written = write_container(fd, path, std::move(image), alignment, entries);
            append_header_digest(fd, path, written, std::move(first_amendment));
        },
        py::arg("fd"), py::arg("path"), py::arg("tensors"), py::arg("metadata"), py::arg("alignment"),
        py::arg("amendment"),
        "cpp.write_file into the empty file open at `fd` (messages name `path`), ended by the amendment of\n"
        "generation 1 that sets `amendment` and records the header digest, as write_zelk ends its files.");
}

}  // namespace zelkio::native
