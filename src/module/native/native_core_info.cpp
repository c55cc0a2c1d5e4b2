// Build facts and counters of the native core, so the Python side can report what it runs on and
// tests can see how much work an operation did.
#include <zstd.h>

#include <openssl/opensslv.h>

#include "container/container_parser.hpp"
#include "module/native/native_bindings.hpp"
#include "payload/dtypes.hpp"

namespace zelkio::native {

void def_core_info(py::module_& m) {
    m.def(
        "library_versions",
        [] {
            py::dict versions;
            versions["zstd"] = ZSTD_versionString();
            versions["openssl"] = OPENSSL_VERSION_TEXT;
            return versions;
        },
        "Versions of the compression and crypto libraries the core was built against.");
    m.def(
        "dtype_bits",
        [] {
            py::dict bits;
            for (const dtype_entry& dtype : known_dtypes(dtype_set::extended)) {
                bits[py::str(dtype.name.data(), dtype.name.size())] = dtype.element_bits;
            }
            return bits;
        },
        "Element size in bits of every dtype the package reads and writes (4 for F4, two a byte), "
        "in table order.");
    m.def("container_parse_count", &container_parse_count, "ZELK container parses begun in this process so far.");
}

}  // namespace zelkio::native
