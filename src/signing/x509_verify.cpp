#include "signing/x509_verify.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/checked.hpp"
#include "common/openssl_error.hpp"
#include "common/text.hpp"
#include "payload/checksums.hpp"

namespace zelkio {
namespace {

template <auto Free>
struct openssl_free {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

struct x509_stack_free {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};

using bio_ptr = std::unique_ptr<BIO, openssl_free<BIO_free>>;
using x509_ptr = std::unique_ptr<X509, openssl_free<X509_free>>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_free>;
using x509_store_ptr = std::unique_ptr<X509_STORE, openssl_free<X509_STORE_free>>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, openssl_free<X509_STORE_CTX_free>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_free<EVP_PKEY_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, openssl_free<EVP_MD_CTX_free>>;

constexpr std::string_view no_roots_message = "no trusted root certificates supplied";
constexpr std::string_view chain_failed_message = "certificate chain validation failed";
constexpr std::string_view key_usage_message = "leaf certificate must include keyUsage=digitalSignature";
constexpr std::string_view code_signing_message = "leaf certificate must include extendedKeyUsage=codeSigning";

// `prefix` followed by the first pending library error.
std::string with_openssl_error(std::string_view prefix) { return concat(prefix, openssl_error_text()); }

[[noreturn]] void throw_openssl_failure(std::string_view prefix) {
    throw std::runtime_error(with_openssl_error(prefix));
}

// The library's error queue is per thread and outlives calls: it is emptied on entry so no
// message picks up an error left by earlier work, and on exit so none is left for later work.
struct error_queue_scope {
    error_queue_scope() { ERR_clear_error(); }
    ~error_queue_scope() { ERR_clear_error(); }
    error_queue_scope(const error_queue_scope&) = delete;
    error_queue_scope& operator=(const error_queue_scope&) = delete;
};

// Encrypted PEM blocks would otherwise make the library ask for a pass phrase on the
// controlling terminal; certificates never need one, so such a block simply fails to parse.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

bio_ptr open_pem_bio(std::string_view pem) {
    int length = 0;
    if (!checked_cast(pem.size(), length)) {
        throw std::runtime_error("OpenSSL BIO_new_mem_buf failed: PEM text longer than 2147483647 bytes");
    }
    bio_ptr bio(BIO_new_mem_buf(pem.data(), length));
    if (!bio) throw_openssl_failure("OpenSSL BIO_new_mem_buf failed: ");
    return bio;
}

x509_ptr read_next_certificate(BIO* bio) {
    return x509_ptr(PEM_read_bio_X509(bio, nullptr, refuse_pass_phrase, nullptr));
}

// @return the first certificate of `pem`; throws when there is none.
x509_ptr load_certificate_pem(std::string_view pem, std::string_view label) {
    bio_ptr bio = open_pem_bio(pem);
    x509_ptr certificate = read_next_certificate(bio.get());
    if (!certificate) throw_openssl_failure(concat("failed to parse ", label, " certificate PEM: "));
    return certificate;
}

// @return every certificate of `pem` up to the first block that does not parse (none for an
// empty text); throws when a non-empty text yields none.
x509_stack_ptr load_certificate_stack_pem(std::string_view pem, std::string_view label) {
    x509_stack_ptr stack(sk_X509_new_null());
    if (!stack) throw std::runtime_error(concat("failed to allocate ", label, " certificate stack"));
    if (pem.empty()) return stack;
    bio_ptr bio = open_pem_bio(pem);
    while (x509_ptr certificate = read_next_certificate(bio.get())) {
        if (sk_X509_push(stack.get(), certificate.get()) <= 0) {
            throw std::runtime_error(concat("failed to append ", label, " certificate"));
        }
        certificate.release();  // the stack owns it now
    }
    if (sk_X509_num(stack.get()) == 0) throw_openssl_failure(concat("failed to parse ", label, " certificate PEM: "));
    ERR_clear_error();  // the read that ended the loop always queues an end-of-input error
    return stack;
}

bio_ptr new_memory_bio() {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw_openssl_failure("OpenSSL BIO_new failed: ");
    return bio;
}

std::string bio_contents(BIO* bio) {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    return memory ? std::string(memory->data, memory->length) : std::string();
}

// RFC 2253 text of `name`: non-ASCII bytes are escaped, so the text is ASCII.
std::string x509_name_text(const X509_NAME* name) {
    if (!name) return {};
    bio_ptr bio = new_memory_bio();
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        throw_openssl_failure("OpenSSL X509_NAME_print_ex failed: ");
    }
    return bio_contents(bio.get());
}

std::string asn1_time_text(const ASN1_TIME* time) {
    bio_ptr bio = new_memory_bio();
    if (ASN1_TIME_print(bio.get(), time) != 1) throw_openssl_failure("OpenSSL ASN1_TIME_print failed: ");
    return bio_contents(bio.get());
}

// Risk label of a failed chain verification.
std::string_view chain_risk_label(int verify_error) {
    switch (verify_error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return risk_label::not_yet_valid;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return risk_label::expired;
        default:
            return risk_label::untrusted_issuer;
    }
}

// Duplicate roots are tolerated: the store keeps one copy.
x509_store_ptr build_trust_store(STACK_OF(X509) * roots) {
    x509_store_ptr store(X509_STORE_new());
    if (!store) throw_openssl_failure("OpenSSL X509_STORE_new failed: ");
    for (int i = 0; i < sk_X509_num(roots); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(roots, i)) == 1) continue;
        if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            throw_openssl_failure("failed to add trusted root certificate: ");
        }
        ERR_clear_error();
    }
    return store;
}

// Keys and digests below 112-bit security (RSA under 2048 bits, EC under 224, SHA-1 signatures)
// can be forged or factored at reasonable cost: neither the chain nor the signature trusts them.
constexpr int minimum_security_bits = 112;
constexpr int minimum_security_level = 2;  // the library's level that demands 112 bits

// Verifies the leaf's chain with the library's defaults (current time, no purpose, no
// revocation), except that every key and signature in it must have 112-bit security, and
// records the outcome in `verdict`.
void check_chain(X509* leaf, STACK_OF(X509) * intermediates, STACK_OF(X509) * roots, signature_verdict& verdict) {
    x509_store_ptr store = build_trust_store(roots);
    x509_store_ctx_ptr context(X509_STORE_CTX_new());
    if (!context) throw_openssl_failure("OpenSSL X509_STORE_CTX_new failed: ");
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, intermediates) != 1) {
        throw_openssl_failure("OpenSSL X509_STORE_CTX_init failed: ");
    }
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(context.get()), minimum_security_level);
    if (X509_verify_cert(context.get()) == 1) {
        verdict.chain_trusted = true;
        return;
    }
    const int verify_error = X509_STORE_CTX_get_error(context.get());
    verdict.risk = chain_risk_label(verify_error);
    // A failure that still reads X509_V_OK would print as "ok": report it as a plain failure.
    const char* text = verify_error == X509_V_OK ? nullptr : X509_verify_cert_error_string(verify_error);
    verdict.chain_error = text && *text ? text : chain_failed_message;
}

// @return the code-signing policy message the leaf violates, or nothing when it complies.
std::optional<std::string_view> certificate_policy_violation(X509* leaf) {
    constexpr std::uint32_t extension_absent = UINT32_MAX;
    const std::uint32_t key_usage = X509_get_key_usage(leaf);
    if (key_usage == extension_absent || !(key_usage & KU_DIGITAL_SIGNATURE)) return key_usage_message;
    const std::uint32_t extended_key_usage = X509_get_extended_key_usage(leaf);
    if (extended_key_usage == extension_absent || !(extended_key_usage & XKU_CODE_SIGN)) return code_signing_message;
    return std::nullopt;
}

enum class signature_scheme { rsa_pss, rsa_pkcs1, ecdsa };

struct signature_algorithm {
    std::string_view name;
    signature_scheme scheme;
};

constexpr std::array<signature_algorithm, 4> signature_algorithms{{
    {"sha256-rsa-pss", signature_scheme::rsa_pss},
    {"sha256-rsa-pkcs1", signature_scheme::rsa_pkcs1},
    {"sha256-rsa", signature_scheme::rsa_pkcs1},
    {"sha256-ecdsa", signature_scheme::ecdsa},
}};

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

std::string_view required_key_message(signature_scheme scheme) {
    return scheme == signature_scheme::ecdsa ? "signature algorithm requires an EC public key"
                                             : "signature algorithm requires an RSA public key";
}

// Sets the padding parameters of `scheme`. @return true when they are set; else the reason.
bool configure_key_context(EVP_PKEY_CTX* key_context, signature_scheme scheme, std::string& reason) {
    switch (scheme) {
        case signature_scheme::rsa_pss:
            // PSS with MGF1-SHA-256 and a salt exactly as long as the digest (32 bytes).
            if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) <= 0 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha256()) <= 0 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) <= 0) {
                reason = with_openssl_error("OpenSSL RSA-PSS parameter setup failed: ");
                return false;
            }
            return true;
        case signature_scheme::rsa_pkcs1:
            if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) <= 0) {
                reason = with_openssl_error("OpenSSL RSA PKCS#1 parameter setup failed: ");
                return false;
            }
            return true;
        case signature_scheme::ecdsa:
            return true;  // the library's default: a DER-encoded ECDSA value
    }
    return true;
}

// Verifies `signature` over `data` with the leaf's key, SHA-256 for every algorithm.
// @return true when it verifies; otherwise false with the reason in `reason`. Never throws for
// a verdict.
bool verify_detached_signature(X509* leaf, std::string_view data, std::string_view signature,
                               std::string_view algorithm_name, std::string& reason) {
    ERR_clear_error();  // errors queued by the chain and policy checks are not this step's
    evp_pkey_ptr key(X509_get_pubkey(leaf));
    if (!key) {
        reason = "leaf certificate has no public key";
        return false;
    }
    if (const int bits = EVP_PKEY_get_security_bits(key.get()); bits < minimum_security_bits) {
        reason =
            concat("leaf public key too weak: ", std::to_string(EVP_PKEY_get_bits(key.get())), "-bit key of ",
                   std::to_string(bits), "-bit security, at least ", std::to_string(minimum_security_bits), " needed");
        return false;
    }
    evp_md_ctx_ptr context(EVP_MD_CTX_new());
    if (!context) {
        reason = with_openssl_error("OpenSSL EVP_MD_CTX_new failed: ");
        return false;
    }
    EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
    if (EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha256(), nullptr, key.get()) != 1) {
        reason = with_openssl_error("OpenSSL EVP_DigestVerifyInit failed: ");
        return false;
    }
    const signature_algorithm* algorithm = find_signature_algorithm(algorithm_name);
    if (!algorithm) {
        reason = concat("unsupported signature algorithm: ", algorithm_name);
        return false;
    }
    if (!key_type_fits(algorithm->scheme, EVP_PKEY_get_base_id(key.get()))) {
        reason = required_key_message(algorithm->scheme);
        return false;
    }
    if (!configure_key_context(key_context, algorithm->scheme, reason)) return false;
    if (EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) != 1) {
        reason = with_openssl_error("OpenSSL EVP_DigestVerifyUpdate failed: ");
        return false;
    }
    const int result = EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                             signature.size());
    if (result == 1) return true;
    reason =
        result == 0 ? std::string("signature mismatch") : with_openssl_error("OpenSSL EVP_DigestVerifyFinal failed: ");
    return false;
}

}  // namespace

signature_verdict verify_x509_signature(std::string_view leaf_pem, std::string_view intermediates_pem,
                                        std::string_view roots_pem, std::string_view data, std::string_view signature,
                                        std::string_view algorithm) {
    error_queue_scope error_queue;
    const x509_ptr leaf = load_certificate_pem(leaf_pem, "leaf");
    const x509_stack_ptr intermediates = load_certificate_stack_pem(intermediates_pem, "intermediate chain");
    const x509_stack_ptr roots = load_certificate_stack_pem(roots_pem, "trusted roots");

    signature_verdict verdict;
    verdict.subject = x509_name_text(X509_get_subject_name(leaf.get()));
    verdict.issuer = x509_name_text(X509_get_issuer_name(leaf.get()));
    verdict.not_before = asn1_time_text(X509_get0_notBefore(leaf.get()));
    verdict.not_after = asn1_time_text(X509_get0_notAfter(leaf.get()));

    if (sk_X509_num(roots.get()) == 0) {
        verdict.chain_error = no_roots_message;
        return verdict;
    }

    check_chain(leaf.get(), intermediates.get(), roots.get(), verdict);

    const std::optional<std::string_view> policy_violation = certificate_policy_violation(leaf.get());
    verdict.certificate_policy_valid = !policy_violation;
    if (policy_violation) {
        verdict.risk = risk_label::certificate_policy_invalid;
        verdict.certificate_policy_error = std::string(*policy_violation);
    }

    verdict.signature_valid =
        verify_detached_signature(leaf.get(), data, signature, algorithm, verdict.signature_error);
    if (!verdict.signature_valid) verdict.risk = risk_label::signature_invalid;

    verdict.trusted = verdict.chain_trusted && verdict.certificate_policy_valid && verdict.signature_valid;
    if (verdict.trusted) verdict.risk = risk_label::trusted;
    return verdict;
}

}  // namespace zelkio
