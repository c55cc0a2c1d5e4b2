// Binding of the signature verifier: converts the arguments, runs the check with the GIL held
// and lays the verdict out as a dict whose key order callers can rely on.
#include <string_view>

#include "module/py_bindings.hpp"
#include "signing/x509_verify.hpp"

namespace zelkio::bindings {

namespace {

py::dict verdict_dict(const signature_verdict& verdict) {
    py::dict result;
    result["trusted"] = verdict.trusted;
    result["chain_trusted"] = verdict.chain_trusted;
    result["certificate_policy_valid"] = verdict.certificate_policy_valid;
    result["signature_valid"] = verdict.signature_valid;
    result["risk"] = verdict.risk;
    result["subject"] = verdict.subject;
    result["issuer"] = verdict.issuer;
    result["not_before"] = verdict.not_before;
    result["not_after"] = verdict.not_after;
    result["chain_error"] = verdict.chain_error;
    result["signature_error"] = verdict.signature_error;
    if (verdict.certificate_policy_error) result["certificate_policy_error"] = *verdict.certificate_policy_error;
    return result;
}

}  // namespace

void def_verify_x509_signature(py::module_& m) {
    m.def("verify_x509_signature",
          [](std::string_view leaf_pem, std::string_view intermediates_pem, std::string_view roots_pem,
             const py::bytes& data, const py::bytes& signature, std::string_view algorithm) {
              return verdict_dict(verify_x509_signature(leaf_pem, intermediates_pem, roots_pem, std::string_view(data),
                                                        std::string_view(signature), algorithm));
          });
}

}  // namespace zelkio::bindings
