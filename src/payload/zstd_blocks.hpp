// Decoding zstd frames block by block, each block handed on while it is still in cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "payload/buffer.hpp"

struct ZSTD_DCtx_s;

namespace zelkio {

// Decodes a payload's zstd frames (one or more, skippable ones too) from stored bytes fed in any
// pieces, as a stream decoder would, but with no copy of its own: blocks are decoded straight
// into the destination, or, where the destination does not take the decoded bytes as they are,
// into a ring of the frame's window that the caller reads each block from (a stream decoder keeps
// such a ring too, and copies out of it).
class zstd_blocks {
public:
    // Called with each decoded block, in order; `position` is its first byte's in the payload.
    using consumer = std::function<void(const std::uint8_t* bytes, std::size_t length, std::uint64_t position)>;

    // Decodes `logical` bytes with `context`: straight into `destination` when not null, else into
    // `ring` (grown as frames need, never past their window or the bytes left to decode).
    zstd_blocks(ZSTD_DCtx_s* context, std::uint64_t logical, std::uint8_t* destination, payload_buffer& ring,
                consumer consume);

    // The first frame's decoded bytes go straight into `memory`, block by block while they fit,
    // instead of the ring, when the frame's window is smaller than `memory`: the decoder refers
    // back to a byte there until the output has gone a window past it, so the caller may write
    // over each byte of `memory` once the output has gone memory.size() bytes past it.
    void place_first(std::span<std::uint8_t> memory) { first_ = memory; }

    // Feeds the next stored bytes. Does nothing once decoding failed.
    void feed(std::span<const std::uint8_t> stored);

    // After the last stored bytes: what went wrong, in zstd's words (its error, the output past the
    // logical size, frames cut short) or "decoded length mismatch"; empty when the frames decoded
    // whole to exactly the logical size.
    [[nodiscard]] std::string problem() const;

private:
    void decode(const std::uint8_t* input, std::size_t length);
    void start_ring();

    ZSTD_DCtx_s* context_;
    std::uint64_t logical_;
    std::uint8_t* destination_;
    payload_buffer& ring_;
    consumer consume_;

    std::size_t need_ = 0;              // stored bytes the decoder takes next
    bool begun_ = false;                // a frame has begun
    bool in_frame_ = false;             // a frame has begun and not ended
    std::vector<std::uint8_t> carry_;   // the next input, when it spans two fed pieces
    std::vector<std::uint8_t> header_;  // the frame header so far, to size the ring by
    std::uint64_t produced_ = 0;        // logical bytes decoded
    std::span<std::uint8_t> first_;     // see place_first
    bool into_first_ = false;           // blocks still go into first_
    std::size_t ring_bytes_ = 0;        // the current frame's ring
    std::size_t ring_at_ = 0;           // where its next block goes
    std::size_t block_max_ = 0;         // the largest block the frame may decode to
    bool ring_wraps_ = false;           // the frame's output may not fit the ring whole
    std::string fault_;                 // the decoder's error, once it failed
    bool out_of_room_ = false;          // the frames decode to more than the logical size
};

}  // namespace zelkio
