#include "signing/signature_algorithms.hpp"

#include <openssl/rsa.h>

#include <array>

#include "signing/openssl_handles.hpp"

namespace zelkio {
namespace {

constexpr std::array<signature_algorithm, 4> signature_algorithms{{
    {"sha256-rsa-pss", signature_scheme::rsa_pss},
    {"sha256-rsa-pkcs1", signature_scheme::rsa_pkcs1},
    {"sha256-rsa", signature_scheme::rsa_pkcs1},
    {"sha256-ecdsa", signature_scheme::ecdsa},
}};

}  // namespace

const signature_algorithm* find_signature_algorithm(std::string_view name) {
    for (const signature_algorithm& algorithm : signature_algorithms) {
        if (algorithm.name == name) return &algorithm;
    }
    return nullptr;
}

bool key_type_fits(signature_scheme scheme, int key_type) {
    switch (scheme) {
        case signature_scheme::rsa_pss:
            return key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_RSA_PSS;
        case signature_scheme::rsa_pkcs1:
            return key_type == EVP_PKEY_RSA;
        case signature_scheme::ecdsa:
            return key_type == EVP_PKEY_EC;
    }
    return false;
}

std::string_view required_key_kind(signature_scheme scheme) { return scheme == signature_scheme::ecdsa ? "EC" : "RSA"; }

bool configure_key_context(EVP_PKEY_CTX* key_context, signature_scheme scheme, std::string& reason) {
    switch (scheme) {
        case signature_scheme::rsa_pss:
            // PSS with MGF1-SHA-256 and a salt exactly as long as the digest (32 bytes).
            if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) <= 0 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha256()) <= 0 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) <= 0) {
                reason = openssl::with_error("OpenSSL RSA-PSS parameter setup failed: ");
                return false;
            }
            return true;
        case signature_scheme::rsa_pkcs1:
            if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) <= 0) {
                reason = openssl::with_error("OpenSSL RSA PKCS#1 parameter setup failed: ");
                return false;
            }
            return true;
        case signature_scheme::ecdsa:
            return true;  // the library's default: a DER-encoded ECDSA value
    }
    return true;
}

}  // namespace zelkio
