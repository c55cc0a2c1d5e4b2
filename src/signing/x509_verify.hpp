// Detached code-signing signatures checked against an X.509 certificate chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkio {

// Every value `risk` can take.
namespace risk_label {
inline constexpr std::string_view untrusted_issuer = "untrusted_issuer";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view not_yet_valid = "not_yet_valid";
inline constexpr std::string_view trusted = "trusted";
inline constexpr std::string_view certificate_policy_invalid = "certificate_policy_invalid";
inline constexpr std::string_view signature_invalid = "signature_invalid";
}  // namespace risk_label

// The verdict, fields in the order callers see them. `certificate_policy_error` is set only
// when the leaf fails the code-signing key-usage policy.
struct signature_verdict {
    bool trusted = false;
    bool chain_trusted = false;
    bool certificate_policy_valid = false;
    bool signature_valid = false;
    std::string risk{risk_label::untrusted_issuer};
    std::string subject;
    std::string issuer;
    std::string not_before;
    std::string not_after;
    std::string chain_error;
    std::string signature_error;
    std::optional<std::string> certificate_policy_error;
};

// Checks that the first certificate of `leaf_pem` chains to one of `roots_pem` (through the
// untrusted `intermediates_pem`), is fit for code signing, and that `signature` verifies over
// `data` with its key under `algorithm` ("sha256-rsa-pss", "sha256-rsa-pkcs1", "sha256-rsa",
// "sha256-ecdsa"). An empty `roots_pem` gives an untrusted verdict without further checks.
// @return the verdict; every judgement about the artifact is reported there.
// Throws std::runtime_error only for inputs that cannot be processed (PEM without a
// certificate, library failures), std::bad_alloc when memory runs out.
signature_verdict verify_x509_signature(std::string_view leaf_pem, std::string_view intermediates_pem,
                                        std::string_view roots_pem, std::string_view data, std::string_view signature,
                                        std::string_view algorithm);

// The bytes a signature covers, handed over block by block so they need not be in memory at
// once: the content calls the sink on each block in order, and stops when the sink returns false.
using content_sink = std::function<bool(std::span<const std::uint8_t>)>;
using signed_content = std::function<void(const content_sink&)>;

// The same checks with the signed bytes given as `content`; whatever `content` throws (a failed
// read) leaves the call.
signature_verdict verify_x509_signature(std::string_view leaf_pem, std::string_view intermediates_pem,
                                        std::string_view roots_pem, const signed_content& content,
                                        std::string_view signature, std::string_view algorithm);

// @return the `length` bytes of `fd` at `offset` as signed content, read in blocks of 1 MiB with
// positional reads. Reading throws "{path}: failed to read signed file range" as a format_error
// when the file ends first, as an io_error when a read fails.
signed_content file_range_content(int fd, std::string path, std::uint64_t offset, std::uint64_t length);

}  // namespace zelkio
