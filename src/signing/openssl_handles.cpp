#include "signing/openssl_handles.hpp"

#include <openssl/pem.h>

#include <stdexcept>

#include "common/checked.hpp"
#include "common/openssl_error.hpp"
#include "common/text.hpp"

namespace zelkio::openssl {

std::string with_error(std::string_view prefix) { return concat(prefix, openssl_error_text()); }

void throw_failure(std::string_view prefix) { throw std::runtime_error(with_error(prefix)); }

int refuse_pass_phrase(char*, int, int, void*) { return -1; }

bio_ptr open_pem_bio(std::string_view pem) {
    int length = 0;
    if (!checked_cast(pem.size(), length)) {
        throw std::runtime_error("OpenSSL BIO_new_mem_buf failed: PEM text longer than 2147483647 bytes");
    }
    bio_ptr bio(BIO_new_mem_buf(pem.data(), length));
    if (!bio) throw_failure("OpenSSL BIO_new_mem_buf failed: ");
    return bio;
}

x509_ptr load_certificate_pem(std::string_view pem, std::string_view label) {
    bio_ptr bio = open_pem_bio(pem);
    x509_ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!certificate) throw_failure(concat("failed to parse ", label, " certificate PEM: "));
    return certificate;
}

}  // namespace zelkio::openssl
