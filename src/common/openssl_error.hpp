// The text of OpenSSL's per-thread error queue, for messages of the checksum and signing code.
#pragma once

#include <string>

namespace zelkio {

// @return the text of the first pending OpenSSL error of this thread (removing it from the
// queue), or "unknown OpenSSL error" when there is none.
std::string openssl_error_text();

}  // namespace zelkio
