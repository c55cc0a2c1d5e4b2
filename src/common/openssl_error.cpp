#include "common/openssl_error.hpp"

#include <openssl/err.h>

namespace zelkio {

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace zelkio
