#include "payload/codecs.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_WINDOWLOG_LIMIT_DEFAULT, shared thread pools
#include <zstd.h>
#include <zstd_errors.h>
#if defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "payload/checksums.hpp"
#include "payload/errors.hpp"
#include "payload/payload_check.hpp"
#include "payload/read_exact.hpp"

namespace zelkio {
namespace {

// Element by element: the output is written sequentially while the d planes are read as d
// sequential streams. (Plane by plane would write every output cache line d times.) With the
// element size a compile-time constant and the buffers known apart (__restrict), the compiler
// turns the loop into vector interleaves.
template <std::size_t ElemSize>
void unshuffle_fixed(const std::uint8_t* __restrict shuffled, std::uint8_t* __restrict out, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t i = 0; i < ElemSize; ++i) out[j * ElemSize + i] = shuffled[i * count + j];
    }
}

using unshuffle_kernel = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

template <std::size_t... ElemSizes>
constexpr std::array<unshuffle_kernel, sizeof...(ElemSizes)> make_unshuffle_kernels(std::index_sequence<ElemSizes...>) {
    return {&unshuffle_fixed<ElemSizes>...};
}

// Compiled kernels for the element sizes of every dtype and of small structs (entry 0 unused).
constexpr auto fixed_unshuffle_kernels = make_unshuffle_kernels(std::make_index_sequence<17>{});

// The byte shuffle itself: element by element in, plane by plane out (d sequential streams).
template <std::size_t ElemSize>
void shuffle_fixed(const std::uint8_t* __restrict elements, std::uint8_t* __restrict out, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t i = 0; i < ElemSize; ++i) out[i * count + j] = elements[j * ElemSize + i];
    }
}

template <std::size_t... ElemSizes>
constexpr std::array<unshuffle_kernel, sizeof...(ElemSizes)> make_shuffle_kernels(std::index_sequence<ElemSizes...>) {
    return {&shuffle_fixed<ElemSizes>...};
}

constexpr auto fixed_shuffle_kernels = make_shuffle_kernels(std::make_index_sequence<17>{});

void unshuffle_any(const std::uint8_t* __restrict shuffled, std::uint8_t* __restrict out, std::size_t count,
                   std::size_t elem_size) {
    for (std::size_t j = 0; j < count; ++j, out += elem_size) {
        for (std::size_t i = 0; i < elem_size; ++i) out[i] = shuffled[i * count + j];
    }
}

// Plane `plane` of elements [0, n) at `out` (their first element): plane 0 writes whole elements
// (its byte, the rest zero), every later plane adds its byte in. Whole-element stores let the
// compiler use vector stores where a byte scatter could not; planes must come in order.
template <typename Element>
void put_plane(const std::uint8_t* __restrict plane_bytes, std::size_t n, unsigned plane,
               std::uint8_t* __restrict out) {
    static_assert(std::endian::native == std::endian::little);
    // Element-sized copies: the destination need not be aligned to the element size.
    if (plane == 0) {
        for (std::size_t j = 0; j < n; ++j) {
            const Element element = plane_bytes[j];
            std::memcpy(out + j * sizeof(Element), &element, sizeof(Element));
        }
        return;
    }
    const unsigned shift = 8 * plane;
    for (std::size_t j = 0; j < n; ++j) {
        Element element;
        std::memcpy(&element, out + j * sizeof(Element), sizeof(Element));
        element |= static_cast<Element>(static_cast<Element>(plane_bytes[j]) << shift);
        std::memcpy(out + j * sizeof(Element), &element, sizeof(Element));
    }
}

// Two-byte elements (bf16, f16: most weights) put their first plane away compactly in the upper
// half of the destination, then write each element whole as the second plane arrives: byte
// scatters that read and write every line of the destination twice cost more than the decode.
// The elements written never reach the first-plane bytes still to be read (element j ends at
// 2j + 2 <= count + j + 1, where its low byte was), so no other buffer is needed.
void interleave_pair(const std::uint8_t* low, const std::uint8_t* high, std::size_t n, std::uint8_t* out) {
    // Through a small local block: `low` lies in `out`, so a direct loop would not vectorize.
    constexpr std::size_t block = 64;
    std::uint8_t lows[block];
    for (std::size_t j = 0; j < n; j += block) {
        const std::size_t m = std::min(block, n - j);
        std::memcpy(lows, low + j, m);
        for (std::size_t k = 0; k < m; ++k) {
            out[2 * (j + k)] = lows[k];
            out[2 * (j + k) + 1] = high[j + k];
        }
    }
}

#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))

// Destinations past a core's second-level cache are written around the caches: their lines would
// be evicted before the tensor is used anyway, and no read for ownership is spent on them.
constexpr std::size_t streamed_output_bytes = std::size_t{2} << 20;

__attribute__((target("avx512f,avx512bw"))) void interleave_pair_avx512(const std::uint8_t* low,
                                                                        const std::uint8_t* high, std::size_t n,
                                                                        std::uint8_t* out, bool stream) {
    std::size_t j = 0;
    // Streamed stores take whole lines: elements one by one up to the first line boundary.
    stream = stream && reinterpret_cast<std::uintptr_t>(out) % 2 == 0;
    if (stream) {
        j = std::min(n, (64 - reinterpret_cast<std::uintptr_t>(out) % 64) % 64 / 2);
        interleave_pair(low, high, j, out);
    }
    for (; j + 32 <= n; j += 32) {
        const __m512i lows = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + j)));
        const __m512i highs =
            _mm512_slli_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + j))), 8);
        if (stream) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 2 * j), _mm512_or_si512(lows, highs));
        } else {
            _mm512_storeu_si512(out + 2 * j, _mm512_or_si512(lows, highs));
        }
    }
    if (stream) _mm_sfence();  // streamed stores are ordered before whatever tells the tensor done
    interleave_pair(low + j, high + j, n - j, out + 2 * j);
}

#endif

// The second plane of two-byte elements [first, first + n) of a payload of `count` elements.
void put_second_of_pair(const std::uint8_t* high, std::uint64_t first, std::size_t n, std::uint64_t count,
                        std::uint8_t* out) {
    const std::uint8_t* low = out + count + first;
    std::uint8_t* elements = out + 2 * first;
#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }();
    if (avx512) {
        interleave_pair_avx512(low, high, n, elements, 2 * count >= streamed_output_bytes);
        return;
    }
#endif
    interleave_pair(low, high, n, elements);
}

void verify_checksum(const payload_descriptor& payload, std::span<const std::uint8_t> stored, std::string_view path,
                     std::string_view name, std::string_view label) {
    bool matches = true;
    if (payload.checksum_type == checksum_types::CRC32) {
        matches = crc32_of(stored) == crc32_from_field(payload.checksum);
    } else if (payload.checksum_type == checksum_types::SHA256) {
        matches = sha256_of(stored) == payload.checksum;
    }
    if (!matches) throw checksum_error(concat(path, ": tensor ", name, " ", label, " checksum mismatch"));
}

[[noreturn]] void zstd_decompression_error(std::size_t result) {
    throw format_error(concat("ZELK ZSTD payload decompression failed: ", ZSTD_getErrorName(result)));
}

[[noreturn]] void zstd_decompression_error(ZSTD_ErrorCode code) {
    throw format_error(concat("ZELK ZSTD payload decompression failed: ", ZSTD_getErrorString(code)));
}

void zstd_decompress_into(std::span<const std::uint8_t> stored, std::span<std::uint8_t> destination) {
    const std::size_t result = ZSTD_decompress(destination.data(), destination.size(), stored.data(), stored.size());
    if (ZSTD_isError(result)) zstd_decompression_error(result);
    if (result != destination.size()) {
        throw format_error("ZELK ZSTD payload decompression failed: decoded length mismatch");
    }
}

payload_buffer zstd_decompress_payload(std::span<const std::uint8_t> stored, std::size_t logical_nbytes) {
    payload_buffer decoded(logical_nbytes);
    zstd_decompress_into(stored, {decoded.data(), logical_nbytes});
    return decoded;
}

// Decodes the frames of `stored` through a small window, keeping nothing, and fails with the
// messages the one-shot decode into `logical_nbytes` bytes would give. The window never needs to
// exceed the output, so a frame that asks for more is left to the one-shot decode: @return false.
bool zstd_frame_decodes_in_window(std::span<const std::uint8_t> stored, std::size_t logical_nbytes) {
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) throw std::bad_alloc();
    const int window_log = std::max<int>(ZSTD_WINDOWLOG_LIMIT_DEFAULT, std::bit_width(logical_nbytes));
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, std::min<int>(window_log, ZSTD_WINDOWLOG_MAX));
    std::vector<std::uint8_t> window(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{stored.data(), stored.size(), 0};
    std::uint64_t produced = 0;
    std::size_t hint = 0;  // 0 between frames
    while (input.pos < input.size || hint != 0) {
        // Like the one-shot decode, bytes too few to start a frame are a wrong source size.
        if (hint == 0 && input.size - input.pos < ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1)) {
            zstd_decompression_error(ZSTD_error_srcSize_wrong);
        }
        ZSTD_outBuffer output{window.data(), window.size(), 0};
        const std::size_t before = input.pos;
        hint = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(hint)) {
            if (ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge) return false;
            zstd_decompression_error(hint);
        }
        produced += output.pos;
        if (produced > logical_nbytes) zstd_decompression_error(ZSTD_error_dstSize_tooSmall);
        // All input taken, frame unfinished and nothing more coming out: the frame is cut short.
        if (hint != 0 && input.pos == input.size && input.pos == before && output.pos < output.size) {
            zstd_decompression_error(ZSTD_error_srcSize_wrong);
        }
    }
    if (produced != logical_nbytes)
        throw format_error("ZELK ZSTD payload decompression failed: decoded length mismatch");
    return true;
}

}  // namespace

namespace {

// Steps up to the checksum: flags, codec and shuffle size, then the stored bytes, read and
// verified against the checksum field.
payload_buffer read_verified_stored(int fd, std::string_view path, std::string_view name,
                                    const payload_descriptor& payload, std::string_view label) {
    const payload_problems problems = check_payload(payload);
    if (problems.has(payload_problem::unknown_flags)) tensor_error(path, name, " has unknown tensor flags");
    if (problems.has(payload_problem::codec_without_compression)) {
        tensor_error(path, name, " is uncompressed but has a non-NONE codec");
    }
    if (problems.has(payload_problem::zero_shuffle_size)) tensor_error(path, name, " has zero shuffle element size");

    payload_buffer bytes =
        read_payload_bytes(random_access_file::borrow(fd), payload.payload_offset, payload.stored_nbytes, path);
    validate_checksum_field(payload.checksum_type, payload.checksum, path, label);
    verify_checksum(payload, bytes.span(), path, name, label);
    return bytes;
}

bool is_zstd(const payload_descriptor& payload) {
    return (payload.flags & payload_flags::COMPRESSED) && payload.codec == codecs::ZSTD;
}

// The size checks of a payload that is not a zstd frame: its stored bytes are its logical bytes.
void require_plain_sizes(const payload_descriptor& payload, std::string_view path, std::string_view name) {
    const bool compressed = payload.flags & payload_flags::COMPRESSED;
    if (compressed && payload.codec != codecs::NONE) {
        throw format_error("ZELK payload uses unknown compression codec; only ZSTD is supported");
    }
    if (!compressed && payload.stored_nbytes != payload.logical_nbytes) {
        tensor_error(path, name, " stored size differs from logical size");
    }
    if (payload.stored_nbytes != payload.logical_nbytes)
        tensor_error(path, name, " decoded size differs from logical size");
}

// The divisibility check of a shuffled payload; true when un-shuffling changes its bytes.
bool needs_unshuffle(const payload_descriptor& payload) {
    if (!(payload.flags & payload_flags::BYTE_SHUFFLED)) return false;
    if (payload.logical_nbytes % payload.shuffle_elem_size != 0) {
        throw format_error("ZELK byte-shuffled payload length is not divisible by element size");
    }
    return payload.shuffle_elem_size > 1 && payload.logical_nbytes != 0;
}

}  // namespace

void byte_shuffle_into(std::span<const std::uint8_t> elements, std::uint32_t elem_size, std::uint8_t* out) {
    const std::size_t count = elements.size() / elem_size;
    if (elements.empty()) return;
    if (elem_size == 1) {
        std::memcpy(out, elements.data(), elements.size());
    } else if (elem_size < fixed_shuffle_kernels.size()) {
        fixed_shuffle_kernels[elem_size](elements.data(), out, count);
    } else {
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t i = 0; i < elem_size; ++i) out[i * count + j] = elements[j * elem_size + i];
        }
    }
}

void byte_unshuffle_into(std::span<const std::uint8_t> shuffled, std::uint32_t elem_size, std::uint8_t* out) {
    const std::size_t count = shuffled.size() / elem_size;
    if (shuffled.empty()) return;
    if (elem_size == 1) {
        std::memcpy(out, shuffled.data(), shuffled.size());
    } else if (elem_size < fixed_unshuffle_kernels.size()) {
        fixed_unshuffle_kernels[elem_size](shuffled.data(), out, count);
    } else {
        unshuffle_any(shuffled.data(), out, count, elem_size);
    }
}

void byte_unshuffle_run(std::span<const std::uint8_t> run, std::uint64_t position, std::uint32_t elem_size,
                        std::uint64_t count, std::uint8_t* out) {
    const std::uint8_t* bytes = run.data();
    for (std::size_t left = run.size(); left > 0;) {
        const auto plane = static_cast<unsigned>(position / count);
        const std::uint64_t first = position % count;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, count - first));
        std::uint8_t* elements = out + first * elem_size;
        switch (elem_size) {
            case 1:
                std::memcpy(elements, bytes, n);
                break;
            case 2:
                if (plane == 0) {
                    if (bytes != out + count + first) std::memcpy(out + count + first, bytes, n);
                } else {
                    put_second_of_pair(bytes, first, n, count, out);
                }
                break;
            case 4:
                put_plane<std::uint32_t>(bytes, n, plane, elements);
                break;
            case 8:
                put_plane<std::uint64_t>(bytes, n, plane, elements);
                break;
            default:
                for (std::size_t j = 0; j < n; ++j) elements[j * elem_size + plane] = bytes[j];
        }
        bytes += n;
        left -= n;
        position += n;
    }
}

std::span<std::uint8_t> first_plane_place(std::uint8_t* out, std::uint32_t elem_size, std::uint64_t count) {
    if (elem_size != 2) return {};
    return {out + count, static_cast<std::size_t>(count)};
}

payload_buffer byte_unshuffle(std::span<const std::uint8_t> shuffled, std::uint32_t elem_size) {
    payload_buffer out(shuffled.size());
    byte_unshuffle_into(shuffled, elem_size, out.data());
    return out;
}

payload_buffer decode_payload(int fd, std::string_view path, std::string_view name, const payload_descriptor& payload,
                              std::string_view label) {
    payload_buffer bytes = read_verified_stored(fd, path, name, payload, label);
    if (is_zstd(payload)) {
        std::size_t logical_nbytes = 0;
        if (!checked_cast(payload.logical_nbytes, logical_nbytes)) throw std::bad_alloc();
        bytes = zstd_decompress_payload(bytes.span(), logical_nbytes);
    } else {
        require_plain_sizes(payload, path, name);
    }
    if (needs_unshuffle(payload)) bytes = byte_unshuffle(bytes.span(), payload.shuffle_elem_size);
    return bytes;
}

void decode_payload_into(int fd, std::string_view path, std::string_view name, const payload_descriptor& payload,
                         std::string_view label, std::span<std::uint8_t> destination) {
    payload_buffer stored = read_verified_stored(fd, path, name, payload, label);
    if (!is_zstd(payload)) {
        require_plain_sizes(payload, path, name);
        if (needs_unshuffle(payload)) {
            byte_unshuffle_into(stored.span(), payload.shuffle_elem_size, destination.data());
        } else {
            std::memcpy(destination.data(), stored.data(), stored.size());
        }
        return;
    }
    if (payload.flags & payload_flags::BYTE_SHUFFLED) {
        // The planes have to be whole before any element can be put together.
        payload_buffer planes = zstd_decompress_payload(stored.span(), destination.size());
        stored = payload_buffer();
        if (needs_unshuffle(payload)) {
            byte_unshuffle_into(planes.span(), payload.shuffle_elem_size, destination.data());
        } else {
            std::memcpy(destination.data(), planes.data(), planes.size());
        }
        return;
    }
    if (!zstd_frame_decodes_in_window(stored.span(), destination.size())) {
        // A frame whose window the bounded check may not open: decoded whole aside, then copied.
        const payload_buffer decoded = zstd_decompress_payload(stored.span(), destination.size());
        std::memcpy(destination.data(), decoded.data(), decoded.size());
        return;
    }
    zstd_decompress_into(stored.span(), destination);
}

namespace {

std::size_t checked_compression(std::size_t result) {
    if (ZSTD_isError(result)) {
        throw std::runtime_error(concat("ZELK ZSTD payload compression failed: ", ZSTD_getErrorName(result)));
    }
    return result;
}

}  // namespace

static_assert(zstd_most_expansion == ZSTD_BLOCKSIZE_MAX / 4, "a run-length block: 3 header bytes and its byte");

const char* undecodable_size(std::uint32_t flags, std::uint32_t codec, std::uint64_t stored, std::uint64_t logical) {
    const bool compressed = flags & payload_flags::COMPRESSED;
    if (!compressed || codec == codecs::NONE) {
        if (logical > stored) return " stored size differs from logical size";
    } else if (codec == codecs::ZSTD && logical != 0 && (logical - 1) / zstd_most_expansion >= stored) {
        // logical > stored * zstd_most_expansion, without the product's overflow.
        return zstd_length_mismatch;
    }
    return nullptr;
}

bool zstd_frames_fall_short(std::span<const std::uint8_t> stored, std::uint64_t logical) {
    // The decoder refuses a frame whose output differs from its declared content size, and a
    // block decodes to at most the frame's block size: the bound is what the decode can reach.
    const unsigned long long most = ZSTD_decompressBound(stored.data(), stored.size());
    return most != ZSTD_CONTENTSIZE_ERROR && most < logical;
}

payload_buffer zstd_compress_payload(std::span<const std::uint8_t> bytes, std::int32_t level) {
    payload_buffer frame(ZSTD_compressBound(bytes.size()));
    frame.shrink(checked_compression(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), level)));
    return frame;
}

std::size_t zstd_frame_bound(std::size_t size) { return ZSTD_compressBound(size); }

zstd_threads::~zstd_threads() { ZSTD_freeThreadPool(pool_); }

POOL_ctx_s* zstd_threads::pool() {
    const std::lock_guard lock(mutex_);
    if (pool_ == nullptr) pool_ = ZSTD_createThreadPool(count_);
    return pool_;
}

zstd_compressor::zstd_compressor() : context_(ZSTD_createCCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
}

zstd_compressor::zstd_compressor(zstd_threads& shared) : zstd_compressor() { shared_ = &shared; }

zstd_compressor::~zstd_compressor() { ZSTD_freeCCtx(context_); }

std::size_t zstd_compressor::compress(std::span<const std::uint8_t> bytes, std::int32_t level, std::uint32_t threads,
                                      std::uint8_t* out, bool byte_planes) {
    checked_compression(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level));
    // The byte planes of floating-point weights are noise with a skewed histogram: matches are
    // short and rare, so a level's large match tables cost time and still lose to plain entropy
    // coding. Small tables and 7-byte matches give smaller frames in less time at every level
    // (trained and random bf16/f32 weights: 1.5-2x faster at level 3, 25x at level 19, 3-6%
    // smaller). 0 restores the level's own value.
    const int table_log = byte_planes ? 8 : 0;
    checked_compression(ZSTD_CCtx_setParameter(context_, ZSTD_c_hashLog, table_log));
    checked_compression(ZSTD_CCtx_setParameter(context_, ZSTD_c_chainLog, table_log));
    checked_compression(ZSTD_CCtx_setParameter(context_, ZSTD_c_minMatch, byte_planes ? 7 : 0));
    // Between frames the context may take other threads.
    if (shared_ != nullptr && threads > 1) ZSTD_CCtx_refThreadPool(context_, shared_->pool());
    // Refused by a library built without threads: the frame is then made on this thread.
    const std::size_t workers = ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, threads > 1 ? threads : 0);
    if (ZSTD_isError(workers)) ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, 0);
    return checked_compression(
        ZSTD_compress2(context_, out, ZSTD_compressBound(bytes.size()), bytes.data(), bytes.size()));
}

}  // namespace zelkio
