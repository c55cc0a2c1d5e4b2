#include "signing/signer.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "common/text.hpp"
#include "signing/openssl_handles.hpp"
#include "signing/signature_algorithms.hpp"

namespace zelkio {
namespace {

using namespace openssl;

evp_pkey_ptr load_private_key_pem(std::string_view pem) {
    bio_ptr bio = open_pem_bio(pem);
    evp_pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!key) throw_failure("failed to parse private key PEM (an unencrypted key is needed): ");
    return key;
}

const signature_algorithm& choose_algorithm(std::string_view name, int key_type) {
    if (name.empty()) name = key_type == EVP_PKEY_EC ? "sha256-ecdsa" : "sha256-rsa-pss";
    const signature_algorithm* algorithm = find_signature_algorithm(name);
    if (!algorithm) throw std::runtime_error(concat("unsupported signature algorithm: ", name));
    if (!key_type_fits(algorithm->scheme, key_type)) {
        throw std::runtime_error(concat("signature algorithm ", name, " requires an ",
                                        required_key_kind(algorithm->scheme), " private key"));
    }
    return *algorithm;
}

}  // namespace

detached_signature sign_detached(std::string_view key_pem, std::string_view certificate_pem, std::string_view data,
                                 std::string_view algorithm_name) {
    error_queue_scope error_queue;
    const evp_pkey_ptr key = load_private_key_pem(key_pem);
    const x509_ptr certificate = load_certificate_pem(certificate_pem, "signer");
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        throw std::runtime_error("private key does not belong to the signer certificate");
    }
    const signature_algorithm& algorithm = choose_algorithm(algorithm_name, EVP_PKEY_get_base_id(key.get()));

    evp_md_ctx_ptr context(EVP_MD_CTX_new());
    if (!context) throw_failure("OpenSSL EVP_MD_CTX_new failed: ");
    EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
    if (EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key.get()) != 1) {
        throw_failure("OpenSSL EVP_DigestSignInit failed: ");
    }
    std::string reason;
    if (!configure_key_context(key_context, algorithm.scheme, reason)) throw std::runtime_error(reason);
    if (EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1) {
        throw_failure("OpenSSL EVP_DigestSignUpdate failed: ");
    }
    std::size_t size = 0;
    if (EVP_DigestSignFinal(context.get(), nullptr, &size) != 1) throw_failure("OpenSSL EVP_DigestSignFinal failed: ");
    detached_signature result{std::string(size, '\0'), std::string(algorithm.name)};
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(result.signature.data()), &size) != 1) {
        throw_failure("OpenSSL EVP_DigestSignFinal failed: ");
    }
    result.signature.resize(size);  // ECDSA values are often shorter than the maximum
    return result;
}

}  // namespace zelkio
