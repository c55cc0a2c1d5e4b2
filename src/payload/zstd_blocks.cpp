#include "payload/zstd_blocks.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // the block-level decoder: ZSTD_decompressContinue and its helpers
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>

namespace zelkio {

zstd_blocks::zstd_blocks(ZSTD_DCtx* context, std::uint64_t logical, std::uint8_t* destination, payload_buffer& ring,
                         consumer consume)
    : context_(context), logical_(logical), destination_(destination), ring_(ring), consume_(std::move(consume)) {
    ZSTD_DCtx_reset(context_, ZSTD_reset_session_and_parameters);
}

void zstd_blocks::feed(std::span<const std::uint8_t> stored) {
    while (!stored.empty() && fault_.empty() && !out_of_room_) {
        if (!in_frame_) {
            const std::size_t begun = ZSTD_decompressBegin(context_);
            if (ZSTD_isError(begun)) {
                fault_ = ZSTD_getErrorName(begun);
                return;
            }
            need_ = ZSTD_nextSrcSizeToDecompress(context_);
            begun_ = in_frame_ = true;
            header_.clear();
        }
        // The decoder takes exactly the bytes it asks for, contiguous.
        if (carry_.empty() && stored.size() >= need_) {
            const std::uint8_t* input = stored.data();
            stored = stored.subspan(need_);
            decode(input, need_);
            continue;
        }
        const std::size_t taken = std::min(need_ - carry_.size(), stored.size());
        carry_.insert(carry_.end(), stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(taken));
        stored = stored.subspan(taken);
        if (carry_.size() == need_) {
            decode(carry_.data(), need_);
            carry_.clear();
        }
    }
}

void zstd_blocks::decode(const std::uint8_t* input, std::size_t length) {
    const ZSTD_nextInputType_e kind = ZSTD_nextInputType(context_);
    if (kind == ZSTDnit_frameHeader) header_.insert(header_.end(), input, input + length);
    std::uint8_t* out = nullptr;
    std::size_t room = 0;
    if (kind == ZSTDnit_block || kind == ZSTDnit_lastBlock) {
        if (destination_) {
            out = destination_ + produced_;
            room = static_cast<std::size_t>(logical_ - produced_);
        } else if (into_first_ && first_.size() - produced_ >= block_max_) {
            out = first_.data() + produced_;
            room = first_.size() - produced_;
        } else {
            into_first_ = false;
            // Back to the ring's start once a block might not fit: the window behind stays whole.
            if (ring_wraps_ && ring_at_ + block_max_ > ring_bytes_) ring_at_ = 0;
            out = ring_.data() + ring_at_;
            room = ring_bytes_ - ring_at_;
        }
    }
    const std::size_t decoded = ZSTD_decompressContinue(context_, out, room, input, length);
    if (ZSTD_isError(decoded)) {
        if (ZSTD_getErrorCode(decoded) == ZSTD_error_dstSize_tooSmall) {
            out_of_room_ = true;
        } else {
            fault_ = ZSTD_getErrorName(decoded);
        }
        return;
    }
    if (decoded > logical_ - produced_) {
        out_of_room_ = true;
        return;
    }
    if (decoded != 0) {
        consume_(out, decoded, produced_);
        produced_ += decoded;
        if (!destination_ && !into_first_) ring_at_ += decoded;
    }
    need_ = ZSTD_nextSrcSizeToDecompress(context_);
    if (need_ == 0) in_frame_ = false;
    if (kind == ZSTDnit_frameHeader && ZSTD_nextInputType(context_) == ZSTDnit_blockHeader && !destination_) {
        start_ring();
    }
}

// Sized as a stream decoder sizes its own: the frame's window and two blocks, or the frame (or
// what is left of the logical size) whole when that is less; windows past a stream decoder's
// default limit are refused as it refuses them.
void zstd_blocks::start_ring() {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, header_.data(), header_.size()) != 0) {
        fault_ = ZSTD_getErrorString(ZSTD_error_corruption_detected);
        return;
    }
    if (header.windowSize > (std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT)) {
        fault_ = ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge);
        return;
    }
    const std::uint64_t content = header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : header.frameContentSize;
    const std::uint64_t bound = std::min(content, logical_ - produced_);
    ring_bytes_ = ZSTD_decodingBufferSize_min(header.windowSize, bound);
    ring_wraps_ = ring_bytes_ < bound;
    block_max_ = header.blockSizeMax;
    ring_at_ = 0;
    into_first_ = produced_ == 0 && header.windowSize < first_.size();
    if (ring_.capacity() < ring_bytes_) ring_ = payload_buffer(ring_bytes_);
}

std::string zstd_blocks::problem() const {
    if (!fault_.empty()) return fault_;
    if (out_of_room_) return ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall);
    if (in_frame_ || !begun_) return ZSTD_getErrorString(ZSTD_error_srcSize_wrong);
    if (produced_ != logical_) return "decoded length mismatch";
    return {};
}

}  // namespace zelkio
