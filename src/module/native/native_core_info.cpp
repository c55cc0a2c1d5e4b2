// Build facts of the native core, so the Python side can report what it runs on.
#include <zstd.h>

#include <openssl/opensslv.h>

#include "module/native/native_bindings.hpp"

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
}

}  // namespace zelkio::native
