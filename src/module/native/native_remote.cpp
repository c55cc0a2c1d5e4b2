// open_remote and RemoteFile: objects in S3-compatible stores and on HTTP(S) servers, read by
// range through the same file layer as local files.
#include <algorithm>
#include <cstdint>
#include <string>

#include <pybind11/stl.h>

#include "common/errors.hpp"
#include "common/remote_object.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_source.hpp"
#include "payload/checksums.hpp"
#include "payload/load_engine.hpp"

namespace zelkio::native {
namespace {

template <class Value>
void take(py::dict& settings, const char* key, Value& into) {
    if (settings.contains(key)) into = py::cast<Value>(settings.attr("pop")(key));
}

// The settings of `given` (names as remote_settings spells them); ValueError for any other name.
remote_settings settings_of(const py::dict& given) {
    py::dict left = given.attr("copy")();
    remote_settings settings;
    take(left, "endpoint_url", settings.endpoint_url);
    take(left, "region", settings.region);
    take(left, "access_key", settings.access_key);
    take(left, "secret_key", settings.secret_key);
    take(left, "session_token", settings.session_token);
    take(left, "bearer_token", settings.bearer_token);
    take(left, "ca_bundle", settings.ca_bundle);
    take(left, "concurrency", settings.concurrency);
    take(left, "chunk_bytes", settings.chunk_bytes);
    take(left, "retries", settings.retries);
    take(left, "deadline", settings.deadline_seconds);
    take(left, "connect_timeout", settings.connect_timeout_seconds);
    take(left, "low_speed_bytes", settings.low_speed_bytes);
    take(left, "low_speed_seconds", settings.low_speed_seconds);
    if (!left.empty()) {
        throw py::value_error("unknown remote setting " +
                              py::str(py::list(left.attr("keys")())[0]).cast<std::string>());
    }
    return settings;
}

}  // namespace

random_access_file file_of(const py::handle& source) {
    if (py::isinstance<remote_file>(source)) return source.cast<const remote_file&>().file.view();
    if (!PyLong_Check(source.ptr())) throw py::type_error("a file descriptor or a RemoteFile is needed");
    return random_access_file::borrow(source.cast<int>());
}

std::shared_ptr<const remote_object> open_remote_object(const std::string& location, const py::dict& settings) {
    const remote_settings resolved = settings_of(settings);
    py::gil_scoped_release release;
    return remote_object::open(location, resolved);
}

void def_remote(py::module_& m) {
    py::class_<remote_file>(m, "RemoteFile",
                            "An object in an S3-compatible store or on an HTTP(S) server, opened by open_remote:\n"
                            "its size and ETag are known, every read is a checked ranged GET of that version.")
        .def_property_readonly(
            "name", [](const remote_file& self) { return self.object->name(); },
            "The location without query or credentials.")
        .def_property_readonly("size", [](const remote_file& self) { return self.object->size(); })
        .def_property_readonly("etag", [](const remote_file& self) { return self.object->etag(); })
        .def(
            "read_into",
            [](const remote_file& self, std::uint64_t offset, std::uint64_t address, std::uint64_t length) {
                py::gil_scoped_release release;
                return self.file.read_at(offset, reinterpret_cast<void*>(address), length).bytes;
            },
            py::arg("offset"), py::arg("address"), py::arg("length"),
            "Reads up to `length` bytes at `offset` into memory at `address`; returns the count (fewer\n"
            "only past the end). OSError naming the object, range and status when a request fails.")
        .def(
            "pread",
            [](const remote_file& self, std::uint64_t length, std::uint64_t offset) {
                std::string bytes(std::min(length, self.object->size() - std::min(offset, self.object->size())), '\0');
                {
                    py::gil_scoped_release release;
                    bytes.resize(self.file.read_at(offset, bytes.data(), bytes.size()).bytes);
                }
                return py::bytes(bytes);
            },
            py::arg("length"), py::arg("offset"), "Up to `length` bytes at `offset`, as os.pread gives them.")
        .def(
            "statistics",
            [](const remote_file& self) {
                const remote_statistics s = self.object->statistics();
                py::dict out;
                out["requests"] = s.requests;
                out["retries"] = s.retries;
                out["bytes"] = s.bytes;
                return out;
            },
            "Requests, retried attempts and body bytes since the object was opened.")
        .def("__repr__", [](const remote_file& self) {
            return "<RemoteFile " + self.object->name() + ", " + std::to_string(self.object->size()) + " bytes>";
        });
    m.def(
        "open_remote",
        [](const std::string& location, const py::dict& settings) {
            const std::shared_ptr<const remote_object> object = open_remote_object(location, settings);
            return remote_file{object, random_access_file::remote(object)};
        },
        py::arg("location"), py::arg("settings"),
        "Opens s3://bucket/key or an http(s) URL with `settings` (endpoint_url, region, access_key,\n"
        "secret_key, session_token, bearer_token, ca_bundle, concurrency, chunk_bytes, retries,\n"
        "deadline, connect_timeout, low_speed_bytes, low_speed_seconds): one ranged GET that tells\n"
        "its size and ETag. OSError naming the location (FileNotFoundError, PermissionError) when\n"
        "that fails, RuntimeError when the transport library is missing.");
    m.def("last_remote_load_buffer_bytes", &last_remote_load_buffer_bytes,
          "Bytes of host buffers (not the destinations) the last load of a remote file held.");
    m.def(
        "is_remote_location", [](const std::string& location) { return is_remote_location(location); },
        py::arg("location"), "Whether `location` is an s3://, http:// or https:// address.");
}

}  // namespace zelkio::native
