// Turning one stored payload into its logical bytes, and the codecs it undoes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "payload/buffer.hpp"
#include "payload/dtypes.hpp"

struct ZSTD_CCtx_s;
struct POOL_ctx_s;

namespace zelkio {

// @return exactly `payload.logical_nbytes` decoded bytes of the payload that `payload` describes
// in `fd`: read, checksum field and checksum verified over the stored bytes, decompressed,
// un-shuffled. Throws format_error at the first failing check (flags, codec, shuffle size,
// read, checksum field, checksum, decompression, sizes, shuffle divisibility, in that order);
// checksum_error for a checksum mismatch, io_error for a failed read; std::bad_alloc when a
// buffer cannot be had. At most two payload-sized buffers live at once.
payload_buffer decode_payload(int fd, std::string_view path, std::string_view name, const payload_descriptor& payload,
                              std::string_view label);

// decode_payload, with the logical bytes put straight into `destination` (exactly
// `payload.logical_nbytes` bytes of host memory): a zstd frame decodes into it without a second
// buffer of its size, so the peak is the stored bytes and the destination. (A shuffled zstd
// payload still needs its planes whole beside the destination.) A zstd frame is first decoded
// through a small window, keeping nothing, so that nothing is written unless it decodes whole;
// same checks, order and messages as decode_payload.
void decode_payload_into(int fd, std::string_view path, std::string_view name, const payload_descriptor& payload,
                         std::string_view label, std::span<std::uint8_t> destination);

// @return the inverse of the byte shuffle with element size `elem_size`: byte i of element j
// comes from plane i at position j. `shuffled.size()` must be a multiple of `elem_size` >= 1.
payload_buffer byte_unshuffle(std::span<const std::uint8_t> shuffled, std::uint32_t elem_size);
// The same into `out`, which holds `shuffled.size()` bytes.
void byte_unshuffle_into(std::span<const std::uint8_t> shuffled, std::uint32_t elem_size, std::uint8_t* out);

// Puts a run of a byte-shuffled payload in place as it arrives, so that no buffer of the whole
// payload is needed: `run` holds the shuffled bytes from `position` on of a payload of `count`
// elements of `elem_size` bytes, whose element bytes go to `out`. Runs must come in order, from
// position 0 to the end without gaps; `out` holds the elements once the last run is in (before,
// two-byte elements keep their first plane in its upper half).
void byte_unshuffle_run(std::span<const std::uint8_t> run, std::uint64_t position, std::uint32_t elem_size,
                        std::uint64_t count, std::uint8_t* out);

// Where byte_unshuffle_run keeps the first plane of a payload of `count` elements of `elem_size`
// bytes at `out` until the last plane is in (runs of it that already lie there stay as they are);
// empty when it keeps none. Each byte there is written over only once the runs have gone the
// plane's size past it.
std::span<std::uint8_t> first_plane_place(std::uint8_t* out, std::uint32_t elem_size, std::uint64_t count);

// Writes the byte shuffle of `elements` with element size `elem_size` to `out` (as many bytes):
// plane i holds byte i of every element in order. `elements.size()` must be a multiple of
// `elem_size` >= 1.
void byte_shuffle_into(std::span<const std::uint8_t> elements, std::uint32_t elem_size, std::uint8_t* out);

// Whether a compressed form of `compressed_size` bytes is kept for `raw_size` raw bytes: when it
// is smaller and compressed / raw <= min_ratio.
[[nodiscard]] inline bool compression_pays_off(std::uint64_t compressed_size, std::uint64_t raw_size,
                                               double min_ratio) {
    return compressed_size < raw_size &&
           static_cast<double>(compressed_size) / static_cast<double>(raw_size) <= min_ratio;
}

// The most logical bytes zstd frames decode to per stored byte: their densest block, a run of
// one byte, takes 4 stored bytes (a 3-byte header and the byte) for at most 128 KiB.
inline constexpr std::uint64_t zstd_most_expansion = (std::uint64_t{1} << 17) / 4;

// What the decode of zstd frames that decode to fewer bytes than their payload's logical size ends
// in, after its subject ("tensor <name>").
inline constexpr const char* zstd_length_mismatch = ": ZELK ZSTD payload decompression failed: decoded length mismatch";

// Judged from the sizes alone, before memory of the logical size is made: whether `stored` bytes
// of a payload of `flags` and `codec` can decode to as many as `logical` bytes. @return nullptr
// when they can (a payload of another codec passes: its decode refuses it), else what the error
// its decode would end in says after its subject ("tensor <name>" or "tensor <name> chunk <id>"):
// " stored size differs from logical size" (a raw payload) or ": ZELK ZSTD payload decompression
// failed: decoded length mismatch" (zstd frames).
[[nodiscard]] const char* undecodable_size(std::uint32_t flags, std::uint32_t codec, std::uint64_t stored,
                                           std::uint64_t logical);

// A zstd payload declaring more than this many logical bytes per stored byte has its frames read
// before memory of its logical size is made (zstd_frames_fall_short): no weights compress this
// far but runs of one value, whose frames are small, and a size claimed up to this far beyond the
// stored bytes makes memory of at most this many times the file's size.
inline constexpr std::uint64_t zstd_frames_read_beyond = 64;

// @return whether the zstd frames `stored` decode to fewer than `logical` bytes by their own
// headers: each frame's declared content size, or where it declares none, its blocks' most. False
// when the frames do not parse that far: their decode says what is wrong with them.
[[nodiscard]] bool zstd_frames_fall_short(std::span<const std::uint8_t> stored, std::uint64_t logical);

// @return one zstd frame of `bytes` at `level` (passed through unchanged). Throws
// std::runtime_error "ZELK ZSTD payload compression failed: " + the library's error name.
payload_buffer zstd_compress_payload(std::span<const std::uint8_t> bytes, std::int32_t level);

}  // namespace zelkio

namespace zelkio {

// The most bytes a zstd frame of `size` input bytes can take.
std::size_t zstd_frame_bound(std::size_t size);

// Threads of the zstd library that compressors share: however many compress one frame on
// several threads at once, the library runs their jobs on these few, started by the first such
// frame. Safe to use from several threads.
class zstd_threads {
public:
    explicit zstd_threads(std::uint32_t count) : count_(count) {}
    ~zstd_threads();
    zstd_threads(const zstd_threads&) = delete;
    zstd_threads& operator=(const zstd_threads&) = delete;

private:
    friend class zstd_compressor;
    POOL_ctx_s* pool();  // null when the library has no threads

    std::uint32_t count_;
    std::mutex mutex_;
    POOL_ctx_s* pool_ = nullptr;  // guarded by mutex_
};

// A zstd compression context kept across payloads, so that each one costs no fresh tables.
// One thread uses it at a time.
class zstd_compressor {
public:
    zstd_compressor();  // throws std::bad_alloc
    // One whose frames of several threads run on `shared` (which must outlive it) instead of
    // threads of the context's own.
    explicit zstd_compressor(zstd_threads& shared);
    ~zstd_compressor();
    zstd_compressor(const zstd_compressor&) = delete;
    zstd_compressor& operator=(const zstd_compressor&) = delete;

    // Writes one zstd frame of `bytes` at `level` into `out` (zstd_frame_bound(bytes.size())
    // bytes) and returns its size; with `threads` above 1 the library compresses on that many
    // threads (still one frame; a library built without threads uses the caller's).
    // With `byte_planes` (the byte shuffle of floating-point numbers) the match search is
    // narrowed, see compress's body. Throws as zstd_compress_payload.
    std::size_t compress(std::span<const std::uint8_t> bytes, std::int32_t level, std::uint32_t threads,
                         std::uint8_t* out, bool byte_planes = false);

private:
    ZSTD_CCtx_s* context_;
    zstd_threads* shared_ = nullptr;
};

}  // namespace zelkio
