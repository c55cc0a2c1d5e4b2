// The signature algorithms by name, shared by signing and verification: each is SHA-256 with one
// padding scheme and the key types it accepts.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace zelkio {

enum class signature_scheme { rsa_pss, rsa_pkcs1, ecdsa };

struct signature_algorithm {
    std::string_view name;
    signature_scheme scheme;
};

// @return the algorithm called exactly `name` ("sha256-rsa-pss", "sha256-rsa-pkcs1",
// "sha256-rsa", "sha256-ecdsa"), or nullptr.
const signature_algorithm* find_signature_algorithm(std::string_view name);

// @return whether a key of base id `key_type` (EVP_PKEY_get_base_id) can be used under `scheme`.
bool key_type_fits(signature_scheme scheme, int key_type);

// @return "RSA" or "EC": the kind of key `scheme` needs, for messages.
std::string_view required_key_kind(signature_scheme scheme);

// Sets the padding parameters of `scheme` on the key context of a digest sign or verify
// operation. @return true when they are set; else false with the reason in `reason`.
bool configure_key_context(EVP_PKEY_CTX* key_context, signature_scheme scheme, std::string& reason);

}  // namespace zelkio
