#include "payload/checksums.hpp"

#include <libdeflate.h>
#if defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
#endif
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

// libdeflate folds 128 bits at a time with carry-less multiplication (the same values as the
// byte-wise reflected table loop); CPUs with VPCLMULQDQ and AVX-512 fold 2048 bits a step below,
// over twice as fast in cache and, prefetching across page boundaries (file pages lie anywhere in
// memory, where the hardware prefetcher does not follow), about a quarter faster from memory.
using crc32_kernel = std::uint32_t (*)(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);

std::uint32_t crc32_libdeflate(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return libdeflate_crc32(crc, bytes, length);
}

#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))

// x^power modulo the polynomial as the 64-bit multiplier of a folding step: a 128-bit lane holds
// sixteen message bytes with the first byte's lowest bit the highest power, so each half of it
// times x^power lands, as a carry-less product, where the lane `power` bits further on begins.
constexpr std::uint64_t fold_multiplier(unsigned power) {
    std::uint32_t remainder = std::uint32_t{1} << 31;  // x^0
    for (unsigned i = 0; i < power; ++i) remainder = multiply_mod_polynomial(remainder, std::uint32_t{1} << 30);
    return std::uint64_t{remainder} << 32;
}

// Multipliers for moving a lane `bits` further on: its first 8 bytes (low half) by
// x^(bits + 63), its last 8 bytes by x^(bits - 1) (the product of two such values is one bit
// short of the 128 the lane needs).
struct fold_step {
    std::uint64_t low;
    std::uint64_t high;
};
constexpr fold_step fold_by(unsigned bits) { return {fold_multiplier(bits + 63), fold_multiplier(bits - 1)}; }
constexpr fold_step fold_2048 = fold_by(2048);
constexpr fold_step fold_512 = fold_by(512);
constexpr fold_step fold_128 = fold_by(128);

// How far ahead of the bytes being folded the next ones are asked of memory.
constexpr std::size_t prefetch_distance = 2048;

#define ZELKIO_VPCLMUL_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

ZELKIO_VPCLMUL_TARGET inline __m512i fold_into(__m512i lanes, __m512i multipliers, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, multipliers, 0x00),
                                     _mm512_clmulepi64_epi128(lanes, multipliers, 0x11), next, 0x96);
}

ZELKIO_VPCLMUL_TARGET inline __m128i lane_of(fold_step step) {
    return _mm_set_epi64x(static_cast<long long>(step.high), static_cast<long long>(step.low));
}

ZELKIO_VPCLMUL_TARGET inline __m512i broadcast(fold_step step) {
    const auto low = static_cast<long long>(step.low);
    const auto high = static_cast<long long>(step.high);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

ZELKIO_VPCLMUL_TARGET inline __m512i load(const std::uint8_t* at) { return _mm512_loadu_si512(at); }

ZELKIO_VPCLMUL_TARGET std::uint32_t crc32_vpclmul(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    constexpr std::size_t stride = 4 * 64;
    if (length < 2 * stride) return libdeflate_crc32(crc, bytes, length);
    const __m512i by_2048 = broadcast(fold_2048);
    const __m512i by_512 = broadcast(fold_512);
    // The register (the inverted CRC so far) goes onto the first four bytes; folding keeps the
    // remainder of everything consumed, which then carries on as a message of its own.
    __m512i a0 = _mm512_xor_si512(load(bytes), _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
    __m512i a1 = load(bytes + 64);
    __m512i a2 = load(bytes + 128);
    __m512i a3 = load(bytes + 192);
    bytes += stride;
    length -= stride;
    for (; length >= stride; bytes += stride, length -= stride) {
        for (std::size_t line = 0; line < stride; line += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(bytes + prefetch_distance + line), _MM_HINT_T0);
        }
        a0 = fold_into(a0, by_2048, load(bytes));
        a1 = fold_into(a1, by_2048, load(bytes + 64));
        a2 = fold_into(a2, by_2048, load(bytes + 128));
        a3 = fold_into(a3, by_2048, load(bytes + 192));
    }
    __m512i lanes = fold_into(fold_into(fold_into(a0, by_512, a1), by_512, a2), by_512, a3);
    for (; length >= 64; bytes += 64, length -= 64) lanes = fold_into(lanes, by_512, load(bytes));
    const __m128i by_128 = lane_of(fold_128);
    alignas(64) std::uint8_t last[64];
    _mm512_store_si512(last, lanes);
    __m128i lane = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
    for (int next = 16; next < 64; next += 16) {
        lane = _mm_xor_si128(
            _mm_xor_si128(_mm_clmulepi64_si128(lane, by_128, 0x00), _mm_clmulepi64_si128(lane, by_128, 0x11)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(last + next)));
    }
    std::uint8_t remainder[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(remainder), lane);
    // A register of all ones undoes the inversion libdeflate applies on entry.
    return libdeflate_crc32(libdeflate_crc32(0xFFFFFFFF, remainder, sizeof remainder), bytes, length);
}

crc32_kernel pick_crc32_kernel() {
    __builtin_cpu_init();
    const bool vpclmul = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    return vpclmul ? crc32_vpclmul : crc32_libdeflate;
}

#else

crc32_kernel pick_crc32_kernel() { return crc32_libdeflate; }

#endif

}  // namespace

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    return multiply_mod_polynomial(zero_bytes_operator(second_length), first) ^ second;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    static const crc32_kernel kernel = pick_crc32_kernel();
    return kernel(crc, bytes.data(), bytes.size());
}

const EVP_MD* sha256_method() {
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return method;
}

sha256_digest sha256_of(std::span<const std::uint8_t> bytes) {
    digest_context context = new_digest_context();
    if (EVP_DigestInit_ex(context.get(), sha256_method(), nullptr) != 1 ||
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

sha256_stream::sha256_stream() : context_(new_digest_context()) {
    if (EVP_DigestInit_ex(context_.get(), sha256_method(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL EVP_DigestInit_ex(SHA256) failed: " + openssl_error_text());
    }
}

void sha256_stream::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("OpenSSL EVP_DigestUpdate(SHA256) failed: " + openssl_error_text());
    }
}

sha256_digest sha256_stream::finish() {
    sha256_digest digest{};
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &digest_length) != 1) {
        throw std::runtime_error("OpenSSL EVP_DigestFinal_ex(SHA256) failed: " + openssl_error_text());
    }
    if (digest_length != digest.size()) throw std::runtime_error("OpenSSL SHA256 digest length mismatch");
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
    sha256_stream stream;
    for_each_file_block(file, path, offset, length, block,
                        [&](std::span<const std::uint8_t> bytes) { stream.update(bytes); });
    return stream.finish();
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
