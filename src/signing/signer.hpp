// Detached signatures made with a private key, in the forms the verifier checks.
#pragma once

#include <string>
#include <string_view>

namespace zelkio {

struct detached_signature {
    std::string signature;  // raw signature bytes (DER for ECDSA)
    std::string algorithm;  // the verifier's name of the algorithm used
};

// Signs `data` with the private key in `key_pem` (unencrypted PEM) under `algorithm`, a name the
// verifier accepts, or under the key's usual one when `algorithm` is empty: "sha256-rsa-pss" for
// RSA keys, "sha256-ecdsa" for EC keys. The key must belong to the first certificate of
// `certificate_pem`, so a signature never names a certificate that cannot verify it.
// @return the signature. Throws std::runtime_error with a message saying what is wrong (no key,
// a key of another type, a key that is not the certificate's, library failures).
detached_signature sign_detached(std::string_view key_pem, std::string_view certificate_pem, std::string_view data,
                                 std::string_view algorithm);

}  // namespace zelkio
