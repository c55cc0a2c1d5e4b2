#include "signing/x509_verify.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "signing/openssl_handles.hpp"
#include "signing/signature_algorithms.hpp"

namespace zelkio {
namespace {

using namespace openssl;

constexpr std::string_view no_roots_message = "no trusted root certificates supplied";
constexpr std::string_view chain_failed_message = "certificate chain validation failed";
constexpr std::string_view key_usage_message = "leaf certificate must include keyUsage=digitalSignature";
constexpr std::string_view code_signing_message = "leaf certificate must include extendedKeyUsage=codeSigning";
constexpr std::uint64_t file_content_block = std::uint64_t{1} << 20;

x509_ptr read_next_certificate(BIO* bio) {
    return x509_ptr(PEM_read_bio_X509(bio, nullptr, refuse_pass_phrase, nullptr));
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
    if (sk_X509_num(stack.get()) == 0) throw_failure(concat("failed to parse ", label, " certificate PEM: "));
    ERR_clear_error();  // the read that ended the loop always queues an end-of-input error
    return stack;
}

bio_ptr new_memory_bio() {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw_failure("OpenSSL BIO_new failed: ");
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
        throw_failure("OpenSSL X509_NAME_print_ex failed: ");
    }
    return bio_contents(bio.get());
}

std::string asn1_time_text(const ASN1_TIME* time) {
    bio_ptr bio = new_memory_bio();
    if (ASN1_TIME_print(bio.get(), time) != 1) throw_failure("OpenSSL ASN1_TIME_print failed: ");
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
    if (!store) throw_failure("OpenSSL X509_STORE_new failed: ");
    for (int i = 0; i < sk_X509_num(roots); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(roots, i)) == 1) continue;
        if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            throw_failure("failed to add trusted root certificate: ");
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
    if (!context) throw_failure("OpenSSL X509_STORE_CTX_new failed: ");
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, intermediates) != 1) {
        throw_failure("OpenSSL X509_STORE_CTX_init failed: ");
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

// Verifies `signature` over `content` with the leaf's key, SHA-256 for every algorithm.
// @return true when it verifies; otherwise false with the reason in `reason`. Never throws for
// a verdict.
bool verify_detached_signature(X509* leaf, const signed_content& content, std::string_view signature,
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
        reason = with_error("OpenSSL EVP_MD_CTX_new failed: ");
        return false;
    }
    EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
    if (EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha256(), nullptr, key.get()) != 1) {
        reason = with_error("OpenSSL EVP_DigestVerifyInit failed: ");
        return false;
    }
    const signature_algorithm* algorithm = find_signature_algorithm(algorithm_name);
    if (!algorithm) {
        reason = concat("unsupported signature algorithm: ", algorithm_name);
        return false;
    }
    if (!key_type_fits(algorithm->scheme, EVP_PKEY_get_base_id(key.get()))) {
        reason = concat("signature algorithm requires an ", required_key_kind(algorithm->scheme), " public key");
        return false;
    }
    if (!configure_key_context(key_context, algorithm->scheme, reason)) return false;
    bool updated = true;
    content([&](std::span<const std::uint8_t> block) {
        updated = EVP_DigestVerifyUpdate(context.get(), block.data(), block.size()) == 1;
        return updated;
    });
    if (!updated) {
        reason = with_error("OpenSSL EVP_DigestVerifyUpdate failed: ");
        return false;
    }
    const int result = EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                             signature.size());
    if (result == 1) return true;
    reason = result == 0 ? std::string("signature mismatch") : with_error("OpenSSL EVP_DigestVerifyFinal failed: ");
    return false;
}

}  // namespace

signature_verdict verify_x509_signature(std::string_view leaf_pem, std::string_view intermediates_pem,
                                        std::string_view roots_pem, std::string_view data, std::string_view signature,
                                        std::string_view algorithm) {
    const signed_content whole_data = [data](const content_sink& sink) {
        sink({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    };
    return verify_x509_signature(leaf_pem, intermediates_pem, roots_pem, whole_data, signature, algorithm);
}

signed_content file_range_content(int fd, std::string path, std::uint64_t offset, std::uint64_t length) {
    return [fd, path = std::move(path), offset, length](const content_sink& sink) {
        const random_access_file file = random_access_file::borrow(fd);
        std::vector<std::uint8_t> block(std::min(length, file_content_block));
        for (std::uint64_t done = 0; done < length;) {
            const std::uint64_t size = std::min<std::uint64_t>(block.size(), length - done);
            const read_result result = file.read_at(offset + done, block.data(), size);
            if (result.bytes != size) throw_read_failure(concat(path, ": failed to read signed file range"), result);
            if (!sink({block.data(), size})) return;
            done += size;
        }
    };
}

signature_verdict verify_x509_signature(std::string_view leaf_pem, std::string_view intermediates_pem,
                                        std::string_view roots_pem, const signed_content& content,
                                        std::string_view signature, std::string_view algorithm) {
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
        verify_detached_signature(leaf.get(), content, signature, algorithm, verdict.signature_error);
    if (!verdict.signature_valid) verdict.risk = risk_label::signature_invalid;

    verdict.trusted = verdict.chain_trusted && verdict.certificate_policy_valid && verdict.signature_valid;
    if (verdict.trusted) verdict.risk = risk_label::trusted;
    return verdict;
}

}  // namespace zelkio
