/*
 * Builds the headers that sign a request with AWS Signature Version 4. sign() assembles the
 * canonical request from the method, the path, the encoded and sorted query and the sorted headers
 * (host and x-amz-date among them), then hashes it into the string to sign. It derives the key by
 * chaining HMAC-SHA256 over the day, region, service and "aws4_request". The OpenSSL wrappers
 * throw std::runtime_error with OpenSSL's error text when a call fails.
 */
#include "common/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

#include "common/openssl_error.hpp"

namespace zelkio::sigv4 {
namespace {

using digest = std::array<unsigned char, 32>;

// Each byte becomes two lower-case digits, high nibble first, so 0xA5 gives "a5" and the output is
// twice the input's length.
std::string hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(length * 2, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    digest out{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL EVP_Digest(SHA256) failed: " + openssl_error_text());
    }
    return hex(out.data(), out.size());
}

// Returns the raw 32-byte digest, not hex, so that it can key the next round of the derivation.
digest hmac(std::string_view key, std::string_view text) {
    digest out{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length) == nullptr) {
        throw std::runtime_error("OpenSSL HMAC(SHA256) failed: " + openssl_error_text());
    }
    return out;
}

// The digest may hold zero bytes, so the view carries its size instead of relying on a terminator.
std::string_view as_text(const digest& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Header values are trimmed and their inner runs of spaces folded to one.
std::string canonical_value(std::string_view value) {
    // "  a\t b  " gives "a b": a blank is added only after a non-blank, and the one left at the
    // end is popped.
    std::string out;
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte is unsigned, so bytes from 0x80 up are always encoded; '/' without keep_slash
        // gives "%2F".
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~' || (keep_slash && byte == '/')) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

std::vector<header> sign(const request& request, const credentials& credentials, std::string_view region,
                         std::string_view service, std::string_view amz_date) {
    std::vector<header> added{{"x-amz-date", std::string(amz_date)}};
    if (!credentials.session_token.empty()) added.emplace_back("x-amz-security-token", credentials.session_token);

    // Only the caller's header values are folded, not the added ones; pairs sort by name and then
    // value, so the names must already be lower case.
    std::vector<header> signed_headers{{"host", request.host}};
    for (const auto& [name, value] : request.headers) signed_headers.emplace_back(name, canonical_value(value));
    for (const auto& [name, value] : added) signed_headers.emplace_back(name, value);
    std::sort(signed_headers.begin(), signed_headers.end());

    // Names and values are encoded before sorting, so the order follows the encoded form, and '/'
    // is encoded here too.
    std::vector<header> query;
    for (const auto& [name, value] : request.query)
        query.emplace_back(uri_encode(name, false), uri_encode(value, false));
    std::sort(query.begin(), query.end());

    std::string canonical = request.method + "\n" + request.path + "\n";
    for (std::size_t i = 0; i < query.size(); ++i) {
        canonical += (i ? "&" : "") + query[i].first + "=" + query[i].second;
    }
    canonical += "\n";
    std::string names;
    for (const auto& [name, value] : signed_headers) {
        canonical += name + ":" + value + "\n";
        names += (names.empty() ? "" : ";") + name;
    }
    // The extra newline leaves an empty line after the last header line, ahead of the signed
    // header names.
    canonical += "\n" + names + "\n" + request.payload_hash;

    // The day is the first eight characters of amz_date, so the scope reads like
    // "YYYYMMDD/us-east-1/s3/aws4_request".
    const std::string_view day = amz_date.substr(0, 8);
    const std::string scope =
        std::string(day) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(canonical);
    digest key = hmac("AWS4" + credentials.secret_key, day);
    key = hmac(as_text(key), region);
    key = hmac(as_text(key), service);
    key = hmac(as_text(key), "aws4_request");
    const digest signature = hmac(as_text(key), to_sign);
    // The authorization header is added after signing, so it is absent from SignedHeaders, while
    // x-amz-date and the token were signed.
    added.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
                                            ", SignedHeaders=" + names +
                                            ", Signature=" + hex(signature.data(), signature.size()));
    return added;
}

std::string amz_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Sixteen characters plus the terminator.
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace zelkio::sigv4
