// Request signing for S3-compatible stores (AWS Signature Version 4, header form): the canonical
// request, the string to sign, the derived key and the Authorization header.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkio::sigv4 {

using header = std::pair<std::string, std::string>;

struct credentials {
    std::string access_key;
    std::string secret_key;
    std::string session_token;  // empty for long-term keys
};

struct request {
    std::string method = "GET";
    std::string host;                  // as the Host header carries it: the port only when not the scheme's default
    std::string path;                  // already percent-encoded (S3 paths are not encoded a second time)
    std::vector<header> query = {};    // decoded names and values
    std::vector<header> headers = {};  // sent and signed besides host and x-amz-date; names lower case
    std::string payload_hash = {};     // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// @return `text` percent-encoded as the signature wants: every byte but A-Z a-z 0-9 - . _ ~
// (and '/' when `keep_slash`) as %XX with upper-case hex digits.
std::string uri_encode(std::string_view text, bool keep_slash);

// @return the headers to add to `request` (x-amz-date, x-amz-security-token when the credentials
// have a session token, authorization) for `amz_date` ("YYYYMMDDTHHMMSSZ").
std::vector<header> sign(const request& request, const credentials& credentials, std::string_view region,
                         std::string_view service, std::string_view amz_date);

// @return the current UTC time as "YYYYMMDDTHHMMSSZ".
std::string amz_date_now();

}  // namespace zelkio::sigv4
