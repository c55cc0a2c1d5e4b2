#include "payload/checksums.hpp"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/checked.hpp"
#include "common/openssl_error.hpp"
#include "payload/buffer.hpp"
#include "payload/errors.hpp"
#include "payload/read_exact.hpp"

namespace zelkio {
namespace {

constexpr std::uint64_t file_block_size = 16 * 1024 * 1024;

using digest_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

digest_context new_digest_context() {
    digest_context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw std::runtime_error("OpenSSL EVP_MD_CTX_new failed: " + openssl_error_text());
    return context;
}

// One buffer per call, sized for the range but never beyond one block.
payload_buffer file_block_buffer(std::uint64_t length) {
    return payload_buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, file_block_size)));
}

// Calls `consume(bytes)` for each block of [offset, offset + length) in file order.
template <class Consume>
void for_each_file_block(const random_access_file& file, std::string_view path, std::uint64_t offset,
                         std::uint64_t length, payload_buffer& block, Consume&& consume) {
    std::uint64_t end = 0;
    if (!checked_add(offset, length, end)) throw format_error(concat(path, ": failed to read ZELK tensor payload"));
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t count = std::min<std::uint64_t>(length - done, block.size());
        read_payload_exact(file, offset + done, block.data(), count, path);
        consume(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(count)));
        done += count;
    }
}

void check_payload_range(std::string_view path, std::uint64_t header_length, std::uint64_t file_size) {
    if (file_size < header_length) throw usage_error(concat(path, ": header length exceeds file size"));
}

// CRC arithmetic: polynomials over GF(2) modulo the CRC-32 polynomial, in reflected bit order
// (bit 31 is x^0). Appending n zero bytes to a message multiplies its register by x^(8n).
constexpr std::uint32_t crc32_polynomial = 0xEDB88320;

constexpr std::uint32_t multiply_mod_polynomial(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = std::uint32_t{1} << 31; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ crc32_polynomial : b >> 1;
    }
    return product;
}

// x^(2^k) for k = 0..31 (squaring x^(2^(k-1)) each step). The sequence repeats with period 32
// (the polynomial's order divides 2^32 - 1), so k is taken modulo 32.
constexpr std::array<std::uint32_t, 32> powers_of_x = [] {
    std::array<std::uint32_t, 32> powers{};
    std::uint32_t power = std::uint32_t{1} << 30;  // x^1
    for (std::uint32_t& entry : powers) {
        entry = power;
        power = multiply_mod_polynomial(power, power);
    }
    return powers;
}();

// @return x^(8 * byte_count) modulo the polynomial.
std::uint32_t zero_bytes_operator(std::uint64_t byte_count) {
    std::uint32_t result = std::uint32_t{1} << 31;  // x^0
    for (unsigned k = 3; byte_count != 0; byte_count >>= 1, ++k) {
        if (byte_count & 1) result = multiply_mod_polynomial(powers_of_x[k % powers_of_x.size()], result);
    }
    return result;
}

}  // namespace

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    return multiply_mod_polynomial(zero_bytes_operator(second_length), first) ^ second;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    // libdeflate folds with carry-less multiplication: the same values as the byte-wise
    // reflected table loop, at memory speed.
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

sha256_digest sha256_of(std::span<const std::uint8_t> bytes) {
    digest_context context = new_digest_context();
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("OpenSSL SHA256 digest failed: " + openssl_error_text());
    }
    sha256_digest digest{};
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length) != 1 || digest_length != digest.size()) {
        throw std::runtime_error("OpenSSL SHA256 digest finalization failed: " + openssl_error_text());
    }
    return digest;
}

std::string sha256_hex(const sha256_digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

sha256_digest sha256_of_file_range(int fd, std::string_view path, std::uint64_t offset, std::uint64_t length) {
    return sha256_of_file_range(random_access_file::borrow(fd), path, offset, length);
}

sha256_digest sha256_of_file_range(const random_access_file& file, std::string_view path, std::uint64_t offset,
                                   std::uint64_t length) {
    payload_buffer block = file_block_buffer(length);
    digest_context context = new_digest_context();
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL EVP_DigestInit_ex(SHA256) failed: " + openssl_error_text());
    }
    for_each_file_block(file, path, offset, length, block, [&](std::span<const std::uint8_t> bytes) {
        if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
            throw std::runtime_error("OpenSSL EVP_DigestUpdate(SHA256) failed: " + openssl_error_text());
        }
    });
    sha256_digest digest{};
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length) != 1) {
        throw std::runtime_error("OpenSSL EVP_DigestFinal_ex(SHA256) failed: " + openssl_error_text());
    }
    if (digest_length != digest.size()) throw std::runtime_error("OpenSSL SHA256 digest length mismatch");
    return digest;
}

std::uint32_t crc32_of_file_range(const random_access_file& file, std::string_view path, std::uint64_t offset,
                                  std::uint64_t length) {
    payload_buffer block = file_block_buffer(length);
    std::uint32_t crc = 0;
    for_each_file_block(file, path, offset, length, block,
                        [&](std::span<const std::uint8_t> bytes) { crc = crc32_update(crc, bytes); });
    return crc;
}

std::uint32_t payload_crc32_fd(int fd, std::string_view path, std::uint64_t header_length, std::uint64_t file_size) {
    check_payload_range(path, header_length, file_size);
    return crc32_of_file_range(random_access_file::borrow(fd), path, header_length, file_size - header_length);
}

sha256_digest payload_sha256_fd(int fd, std::string_view path, std::uint64_t header_length, std::uint64_t file_size) {
    check_payload_range(path, header_length, file_size);
    return sha256_of_file_range(fd, path, header_length, file_size - header_length);
}

}  // namespace zelkio
