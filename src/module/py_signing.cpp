// Binding of the signature verifier: converts the arguments, runs the check with the GIL held
// and lays the verdict out as a dict whose key order callers can rely on.
#include <string_view>

#include "module/py_bindings.hpp"
#include "module/signature_verdict_dict.hpp"
#include "signing/x509_verify.hpp"

namespace zelkio::bindings {

void def_verify_x509_signature(py::module_& m) {
    m.def("verify_x509_signature",
          [](std::string_view leaf_pem, std::string_view intermediates_pem, std::string_view roots_pem,
             const py::bytes& data, const py::bytes& signature, std::string_view algorithm) {
              return verdict_dict(verify_x509_signature(leaf_pem, intermediates_pem, roots_pem, std::string_view(data),
                                                        std::string_view(signature), algorithm));
          });
}

}  // namespace zelkio::bindings
