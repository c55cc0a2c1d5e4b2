// What native reads take as their source: a descriptor (a Python int) or a RemoteFile.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "common/file_io.hpp"
#include "common/remote_object.hpp"

namespace zelkio::native {

namespace py = pybind11;

// An object in a store or on a web server, opened by open_remote.
struct remote_file {
    std::shared_ptr<const remote_object> object;
    random_access_file file;
};

// @return a file reading `source`: a view of a RemoteFile (valid while it lives) or of the
// descriptor an int names. @throws TypeError for anything else.
random_access_file file_of(const py::handle& source);

// The object at `location` opened with `settings` (open_remote's names), the GIL released
// while its first byte is fetched.
std::shared_ptr<const remote_object> open_remote_object(const std::string& location, const py::dict& settings);

}  // namespace zelkio::native
