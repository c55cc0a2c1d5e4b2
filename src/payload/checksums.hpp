// CRC-32 (IEEE 802.3, the zlib variant) and SHA-256 (through OpenSSL's EVP interface) over
// memory and over file ranges.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

struct evp_md_st;
struct evp_md_ctx_st;

namespace zelkio {

using sha256_digest = std::array<std::uint8_t, 32>;

// @return the CRC-32 of `bytes` (0 for no bytes; 0xCBF43926 for "123456789").
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// @return the CRC-32 of the concatenation of the bytes behind `crc` and `bytes`; start from 0.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// @return the CRC-32 of the concatenation of a run whose CRC is `first` and a run of
// `second_length` bytes whose CRC is `second`, without the bytes: blocks of one payload can be
// checksummed apart (on different threads) and joined in order.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

// SHA-256 for OpenSSL's EVP digests, fetched once a process: a digest started with it skips the
// lookup by name under locks that each start with EVP_sha256() makes (about 2 300 instructions,
// and lock traffic between threads: a load of many small payloads made one a payload).
const evp_md_st* sha256_method();

// @return the SHA-256 digest of `bytes`. Throws std::runtime_error on an OpenSSL failure.
sha256_digest sha256_of(std::span<const std::uint8_t> bytes);

// A SHA-256 of bytes handed over piece by piece. Each call throws std::runtime_error on an
// OpenSSL failure.
class sha256_stream {
public:
    sha256_stream();
    void update(std::span<const std::uint8_t> bytes);
    // @return the digest of every byte updated with; the stream is then spent.
    sha256_digest finish();

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

// @return `digest` as 64 lower-case hex digits.
std::string sha256_hex(const sha256_digest& digest);

// @return the SHA-256 of `length` bytes of `fd` at `offset`, read in blocks of at most 16 MiB.
// Throws std::runtime_error on a short or failed read or an OpenSSL failure.
sha256_digest sha256_of_file_range(int fd, std::string_view path, std::uint64_t offset, std::uint64_t length);
sha256_digest sha256_of_file_range(const random_access_file& file, std::string_view path, std::uint64_t offset,
                                   std::uint64_t length);
// @return the CRC-32 of `length` bytes of `file` at `offset`; the read errors above.
std::uint32_t crc32_of_file_range(const random_access_file& file, std::string_view path, std::uint64_t offset,
                                  std::uint64_t length);

// Checksums of the payload region [header_length, file_size) of `fd`. Both throw
// std::runtime_error "{path}: header length exceeds file size" when the range is reversed, and
// the read and OpenSSL errors above.
std::uint32_t payload_crc32_fd(int fd, std::string_view path, std::uint64_t header_length, std::uint64_t file_size);
sha256_digest payload_sha256_fd(int fd, std::string_view path, std::uint64_t header_length, std::uint64_t file_size);

}  // namespace zelkio
