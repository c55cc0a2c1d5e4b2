// Owning handles of OpenSSL objects and the error helpers shared by the signer and the verifier.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace zelkio::openssl {

template <auto Free>
struct free_with {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

struct x509_stack_free {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};

using bio_ptr = std::unique_ptr<BIO, free_with<BIO_free>>;
using x509_ptr = std::unique_ptr<X509, free_with<X509_free>>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_free>;
using x509_store_ptr = std::unique_ptr<X509_STORE, free_with<X509_STORE_free>>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, free_with<X509_STORE_CTX_free>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, free_with<EVP_PKEY_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, free_with<EVP_MD_CTX_free>>;

// `prefix` followed by the first pending library error.
std::string with_error(std::string_view prefix);

// Throws std::runtime_error `prefix` followed by the first pending library error.
[[noreturn]] void throw_failure(std::string_view prefix);

// The library's error queue is per thread and outlives calls: it is emptied on entry so no
// message picks up an error left by earlier work, and on exit so none is left for later work.
struct error_queue_scope {
    error_queue_scope() { ERR_clear_error(); }
    ~error_queue_scope() { ERR_clear_error(); }
    error_queue_scope(const error_queue_scope&) = delete;
    error_queue_scope& operator=(const error_queue_scope&) = delete;
};

// Encrypted PEM blocks would otherwise make the library ask for a pass phrase on the
// controlling terminal; this callback refuses, so such a block simply fails to parse.
int refuse_pass_phrase(char*, int, int, void*);

// @return a read-only memory BIO over `pem`. Throws "OpenSSL BIO_new_mem_buf failed: ...".
bio_ptr open_pem_bio(std::string_view pem);

// @return the first certificate of `pem`; throws "failed to parse {label} certificate PEM: ..."
// when there is none.
x509_ptr load_certificate_pem(std::string_view pem, std::string_view label);

}  // namespace zelkio::openssl
