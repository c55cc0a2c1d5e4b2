// Signature verification over arbitrary PEM texts. The input is the leaf, intermediates and
// roots texts, separated by NUL bytes, then one byte that picks the algorithm name and the
// signature over "zelkio fuzz artifact". A verdict may be anything, but "trusted" must never
// stand without all three checks behind it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "signing/x509_verify.hpp"

namespace {

// Splits off the text up to the next NUL (all of `rest` when there is none).
std::string_view next_part(std::string_view& rest) {
    const std::size_t end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

constexpr std::array<std::string_view, 5> algorithms{"sha256-rsa-pss", "sha256-rsa-pkcs1", "sha256-rsa", "sha256-ecdsa",
                                                     "sha256-ECDSA"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view leaf = next_part(rest);
    const std::string_view intermediates = next_part(rest);
    const std::string_view roots = next_part(rest);
    const std::size_t selector = rest.empty() ? 0 : static_cast<unsigned char>(rest.front());
    const std::string_view signature = rest.substr(rest.empty() ? 0 : 1);
    try {
        const zelkio::signature_verdict verdict = zelkio::verify_x509_signature(
            leaf, intermediates, roots, "zelkio fuzz artifact", signature, algorithms[selector % algorithms.size()]);
        const bool all_passed = verdict.chain_trusted && verdict.certificate_policy_valid && verdict.signature_valid;
        if (verdict.trusted != all_passed || (verdict.risk == zelkio::risk_label::trusted) != all_passed) std::abort();
    } catch (const std::runtime_error&) {}
    return 0;
}
