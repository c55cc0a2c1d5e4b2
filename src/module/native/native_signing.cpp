// Signing, and signature checks over a file range read from a descriptor, with the GIL released
// while keys work and files are read.
#include <cstdint>
#include <string>

#include <pybind11/stl.h>

#include "module/native/native_bindings.hpp"
#include "module/signature_verdict_dict.hpp"
#include "signing/signer.hpp"
#include "signing/x509_verify.hpp"

namespace zelkio::native {

void def_signing(py::module_& m) {
    m.def(
        "sign_detached",
        [](std::string key_pem, std::string certificate_pem, const py::bytes& data, std::string algorithm) {
            std::string signed_bytes(data);
            detached_signature result;
            {
                py::gil_scoped_release release;
                result = sign_detached(key_pem, certificate_pem, signed_bytes, algorithm);
            }
            return py::make_tuple(py::bytes(result.signature), result.algorithm);
        },
        py::arg("key_pem"), py::arg("certificate_pem"), py::arg("data"), py::arg("algorithm") = "",
        "Signs `data` with the private key `key_pem`, which must belong to `certificate_pem`; returns "
        "(signature, algorithm). An empty `algorithm` picks sha256-rsa-pss for RSA keys, sha256-ecdsa "
        "for EC keys.");

    m.def(
        "verify_x509_signature_fd",
        [](std::string leaf_pem, std::string intermediates_pem, std::string roots_pem, std::int32_t fd,
           std::string path, std::uint64_t offset, std::uint64_t length, const py::bytes& signature,
           std::string algorithm) {
            std::string signature_bytes(signature);
            signature_verdict verdict;
            {
                py::gil_scoped_release release;
                verdict =
                    verify_x509_signature(leaf_pem, intermediates_pem, roots_pem,
                                          file_range_content(fd, path, offset, length), signature_bytes, algorithm);
            }
            return bindings::verdict_dict(verdict);
        },
        py::arg("leaf_pem"), py::arg("intermediates_pem"), py::arg("roots_pem"), py::arg("fd"), py::arg("path"),
        py::arg("offset"), py::arg("length"), py::arg("signature"), py::arg("algorithm"),
        "verify_x509_signature over the `length` bytes of `fd` at `offset`, read in blocks, never whole.");
}

}  // namespace zelkio::native
