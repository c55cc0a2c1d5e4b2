#include "payload/load_engine.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/file_io_mapped.hpp"
#include "common/openssl_error.hpp"
#include "common/remote_object.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "payload/buffer.hpp"
#include "payload/checksums.hpp"
#include "payload/codecs.hpp"
#include "payload/zstd_blocks.hpp"
#include "runtime/runtime_table.hpp"
#include "runtime/staging_pool.hpp"

namespace zelkio {
namespace {

std::atomic<std::uint64_t> last_remote_buffer_bytes{0};

// Raw payloads without a running digest are cut into pieces of this many blocks, so one large
// tensor keeps every thread busy; a SHA-256 payload is one piece, its digest running in order.
constexpr std::uint64_t blocks_per_piece = 16;

// Raw payloads up to this size, at most this far apart in the file, are read in runs of one block.
constexpr std::uint64_t small_payload_size = 64 * 1024;
constexpr std::uint64_t small_payload_gap = 4096;

// Pieces verified where the mapping holds them are read from storage and mapped this far ahead of
// the ones taken: the storage streams while they are checksummed, and what is read ahead stays a
// bounded share of memory whatever the load's size.
constexpr std::uint64_t populate_ahead_bytes = 128 << 20;

// ... by this many streams, each through its own stretch of the file: one stream of faults keeps
// only its read-ahead window's requests in flight, several keep the storage's queue fuller.
constexpr std::size_t populate_streams = 4;

// Pinned staging blocks per thread for GPU destinations: a thread fills one while the copies of
// the ones it filled before are in flight.
constexpr unsigned staging_blocks_per_thread = 4;

using digest_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using zstd_context = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// One unit of work: a whole payload (of a tensor or a chunk), or a run of a raw payload's bytes.
struct piece {
    const load_tensor* tensor = nullptr;
    payload_descriptor payload;            // payload_offset is absolute
    std::int64_t chunk_id = -1;            // -1: the tensor's own payload
    std::uint64_t destination_offset = 0;  // of the payload's first logical byte in the tensor
    std::uint64_t begin = 0;               // run of stored bytes [begin, end) this piece covers
    std::uint64_t end = 0;
    std::size_t split = 0;  // 1 + index of its split payload; 0 when the piece is the whole payload
    std::size_t part = 0;   // index among the split payload's pieces

    bool raw() const { return !(payload.flags & payload_flags::COMPRESSED) || payload.codec == codecs::NONE; }
    bool shuffled() const { return (payload.flags & payload_flags::BYTE_SHUFFLED) && payload.shuffle_elem_size > 1; }
    // The logical bytes it puts in place (or verifies).
    std::uint64_t logical_bytes() const { return raw() ? end - begin : payload.logical_nbytes; }
    // Roughly the time it takes: a byte decoded costs more than a byte copied.
    std::uint64_t cost() const { return logical_bytes(); }
};

// A piece, or a run of small raw pieces next to each other in the file (or verified where a
// mapping holds them), or the pieces of a remote object's window fetched with one request.
struct work_item {
    std::size_t first = 0;  // index of its first piece (of its first checked_in_place payload)
    std::size_t count = 1;
    std::uint64_t cost = 0;
    std::uint64_t logical_bytes = 0;
    bool window = false;
    bool in_place = false;   // a run verified on the mapped pages
    bool populated = false;  // a piece read from storage and mapped ahead by a populate stream
    std::size_t stream = 0;  // populated: the stream's index
};

// A small raw payload without destination, checked where the mapping holds it: a tensor's own
// (chunk null) or one of its chunks. Many tiny tensors make many of these, so each is two
// pointers, its piece made again when it is checked.
struct in_place_payload {
    const load_tensor* tensor = nullptr;
    const chunk_descriptor* chunk = nullptr;
};

// A payload at `offset` past `base`, as the engine takes it: its offset absolute (past 2^64 - 1 it
// lies beyond any file: the read fails there instead of wrapping around).
std::uint64_t absolute_offset(std::uint64_t base, std::uint64_t offset) {
    std::uint64_t at = 0;
    return checked_add(base, offset, at) ? at : std::numeric_limits<std::uint64_t>::max();
}

// The payload of plain tensor `tensor`, its offset absolute.
payload_descriptor own_payload(const load_tensor& tensor) {
    payload_descriptor payload = *tensor.payload;
    payload.payload_offset = absolute_offset(tensor.base, payload.payload_offset);
    return payload;
}

// The payload of chunk `chunk` of `tensor`, its offset absolute.
payload_descriptor chunk_payload(const load_tensor& tensor, const chunk_descriptor& chunk) {
    return {.payload_offset = absolute_offset(tensor.base, chunk.payload_offset),
            .stored_nbytes = chunk.stored_nbytes,
            .logical_nbytes = chunk.logical_nbytes,
            .flags = chunk.flags,
            .codec = chunk.codec,
            .shuffle_elem_size = tensor.shuffle_elem_size,
            .checksum_type = chunk.checksum_type,
            .checksum = chunk.checksum};
}

// The whole piece of payload `at`.
piece piece_of(const in_place_payload& at) {
    if (!at.chunk) {
        return {.tensor = at.tensor, .payload = own_payload(*at.tensor), .end = at.tensor->payload->stored_nbytes};
    }
    return {.tensor = at.tensor,
            .payload = chunk_payload(*at.tensor, *at.chunk),
            .chunk_id = at.chunk->chunk_id,
            .destination_offset = at.chunk->logical_offset,
            .end = at.chunk->stored_nbytes};
}

// A raw payload cut into pieces. CRC-32: the parts' CRCs are joined in order once all have run.
// SHA-256 (remote payloads fetched part by part into host memory): parts landing in any order are
// hashed in order by whichever thread lands the next one to hash.
struct split_payload {
    const load_tensor* tensor = nullptr;
    payload_descriptor payload;
    std::int64_t chunk_id = -1;
    std::uint8_t* host_bytes = nullptr;  // the SHA-256 payload's first byte in its destination
    std::vector<std::uint32_t> part_crcs;
    std::vector<std::uint64_t> part_lengths;

    std::mutex sha_mutex;
    std::vector<bool> landed;  // guarded by sha_mutex, as are the two below
    std::size_t hashed = 0;    // parts hashed
    bool hashing = false;      // a thread is hashing landed parts
    std::uint64_t hashed_bytes = 0;
    digest_context sha{nullptr, &EVP_MD_CTX_free};
};

// The tensor's payload label ("payload", "ZELKKV entry") or "chunk <id>", as checksum messages
// name what they cover.
std::string label_of(const piece& p) {
    return p.chunk_id < 0 ? std::string(p.tensor->payload_label) : "chunk " + std::to_string(p.chunk_id);
}

// "tensor <name>", or "tensor <name> chunk <id>" for a chunk.
std::string subject_of(const piece& p) {
    return p.chunk_id < 0 ? concat("tensor ", p.tensor->name) : concat("tensor ", p.tensor->name, " ", label_of(p));
}

// Throws format_error "{path}: {subject}{why}".
[[noreturn]] void fail(std::string_view path, const piece& p, std::string_view why) {
    throw format_error(concat(path, ": ", subject_of(p), why));
}

[[noreturn]] void fail_checksum(std::string_view path, const piece& p) {
    throw checksum_error(concat(path, ": tensor ", p.tensor->name, " ", label_of(p), " checksum mismatch"));
}

[[noreturn]] void fail_zstd(std::string_view path, const piece& p, std::string_view why) {
    fail(path, p, concat(": ZELK ZSTD payload decompression failed: ", why));
}

// Where a piece's logical bytes go. `planes`: a byte-shuffled payload's host destination, each
// plane put in place as it arrives (byte_unshuffle_run).
struct output_target {
    enum kind_t { host, planes, device, discard } kind = discard;
    std::uint8_t* host_bytes = nullptr;  // host, planes: the payload's first logical byte
    std::uint64_t device_address = 0;    // device: the same on the GPU
};

// Remote bytes are fetched in windows of the object aligned on multiples of the chunk size, each with
// one request, as a store's own chunks lie: several payloads share a window's request, and a
// request of a payload never starts part way into a window. Payload bytes go straight to their place
// (or only into their CRC-32, when only checked) as they arrive.
class window_sink final : public range_sink {
public:
    struct segment {
        std::uint64_t begin = 0;  // object offsets
        std::uint64_t end = 0;
        std::uint8_t* into = nullptr;  // null: the bytes are only checksummed
        bool crc = false;
        std::uint32_t crc_value = 0;
    };

    window_sink(std::uint64_t first, std::vector<segment> segments) : first_(first), segments_(std::move(segments)) {}

    void restart() noexcept override {
        at_ = first_;
        next_ = 0;
        for (segment& s : segments_) s.crc_value = 0;
    }

    void take(const std::uint8_t* bytes, std::size_t length) noexcept override {
        while (length != 0 && next_ < segments_.size()) {
            segment& s = segments_[next_];
            if (at_ < s.begin) {  // bytes between payloads
                const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(length, s.begin - at_));
                bytes += skipped;
                length -= skipped;
                at_ += skipped;
                continue;
            }
            const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(length, s.end - at_));
            if (s.into != nullptr) std::memcpy(s.into + (at_ - s.begin), bytes, used);
            if (s.crc) s.crc_value = crc32_update(s.crc_value, {bytes, used});
            bytes += used;
            length -= used;
            at_ += used;
            if (at_ == s.end) ++next_;
        }
    }

    [[nodiscard]] const std::vector<segment>& segments() const { return segments_; }

private:
    std::uint64_t first_;
    std::uint64_t at_ = 0;
    std::size_t next_ = 0;
    std::vector<segment> segments_;
};

// The checksum of one payload's stored bytes, fed block by block.
class running_checksum {
public:
    running_checksum(std::uint32_t type, EVP_MD_CTX* sha) : type_(type), sha_(sha) {
        if (type_ == checksum_types::SHA256 && EVP_DigestInit_ex(sha_, sha256_method(), nullptr) != 1) {
            throw std::runtime_error("OpenSSL EVP_DigestInit_ex(SHA256) failed: " + openssl_error_text());
        }
    }

    void update(const std::uint8_t* bytes, std::size_t length) {
        if (type_ == checksum_types::CRC32) {
            crc_ = crc32_update(crc_, {bytes, length});
        } else if (type_ == checksum_types::SHA256 && EVP_DigestUpdate(sha_, bytes, length) != 1) {
            throw std::runtime_error("OpenSSL EVP_DigestUpdate(SHA256) failed: " + openssl_error_text());
        }
    }

    std::uint32_t crc() const { return crc_; }

    bool matches(const checksum_field& field) {
        if (type_ == checksum_types::CRC32) return crc_ == crc32_from_field(field);
        if (type_ != checksum_types::SHA256) return true;
        sha256_digest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(sha_, digest.data(), &length) != 1 || length != digest.size()) {
            throw std::runtime_error("OpenSSL EVP_DigestFinal_ex(SHA256) failed: " + openssl_error_text());
        }
        return digest == field;
    }

private:
    std::uint32_t type_;
    EVP_MD_CTX* sha_;
    std::uint32_t crc_ = 0;
};

class engine {
public:
    engine(const random_access_file& file, std::string_view path, std::span<const load_tensor> tensors,
           const load_options& options)
        : file_(file), path_(path), options_(options), remote_(file.remote()) {
        if (options_.block_size == 0) options_.block_size = load_options{}.block_size;
        if (remote_) {
            // Each thread waits on one request at a time: as many threads as requests in flight.
            // Raw payloads for host memory are fetched a window of chunk_bytes at a time straight
            // into place; everything else reads blocks of half a chunk, each piece one block so
            // that a large tensor spreads over all threads. A thread then holds at most two blocks
            // (stored and decoded bytes; one staging block for the GPU): a chunk.
            const remote_settings& settings = remote_->settings();
            options_.threads = settings.concurrency;
            window_bytes_ = settings.chunk_bytes;
            options_.block_size = static_cast<std::size_t>(settings.chunk_bytes / 2);
            blocks_per_piece_ = 1;
            staging_blocks_per_thread_ = 1;
            deadline_ = remote_->deadline_from_now();
        }
        pieces_.reserve(tensors.size());
        in_place_.reserve(tensors.size());
        for (const load_tensor& tensor : tensors) plan(tensor);
        if (remote_) {
            group_windows();
        } else {
            group_small_pieces();
        }
        // Largest first, so that no large piece is left to run alone at the end (many small
        // tensors of one size come in that order already).
        const auto larger = [](const work_item& a, const work_item& b) { return a.cost > b.cost; };
        if (!std::is_sorted(items_.begin(), items_.end(), larger)) {
            std::stable_sort(items_.begin(), items_.end(), larger);
        }
        plan_populating();
    }

    void run() {
        if (options_.progress) options_.progress->fetch_add(settled_bytes_, std::memory_order_relaxed);
        const unsigned threads = static_cast<unsigned>(
            std::clamp<std::size_t>(options_.threads, 1, std::max<std::size_t>(items_.size(), 1)));
        threads_ = threads;
        if (options_.gpu && !items_.empty()) {
            staging_.emplace(gpu_runtime_functions, options_.block_size, staging_blocks_per_thread_ * threads, path_);
            held(std::uint64_t{options_.block_size} * staging_blocks_per_thread_ * threads);
        }
        std::vector<pool_task> helpers;
        try {
            if (!streams_.empty()) {
                read_in_huge_pages(options_.mapping, static_cast<std::size_t>(options_.mapping_size));
            }
            for (populate_stream_state& stream : streams_) {
                helpers.push_back(thread_pool::shared().start([this, &stream] { populate_stream(stream); }));
            }
            for (unsigned i = 1; i < threads; ++i) helpers.push_back(thread_pool::shared().start([this] { work(); }));
        } catch (...) {
            stop_with(std::current_exception());
        }
        work();
        // Helpers that never got a core found nothing left to do.
        for (pool_task& helper : helpers) {
            if (!thread_pool::shared().withdraw(helper)) helper.wait();
        }
        if (staging_ && !first_failure_) {
            try {
                staging_->finish();
            } catch (...) {
                stop_with(std::current_exception());
            }
        }
        staging_.reset();
        if (remote_) last_remote_buffer_bytes.store(held_bytes_.load());
        if (first_failure_) std::rethrow_exception(first_failure_);
        check_splits();
    }

private:
    struct populate_stream_state {
        std::vector<std::size_t> items;       // its populated items, in take order
        std::uint64_t taken = 0;              // bytes of them taken; guarded by populate_mutex_
        std::condition_variable taken_moved;  // one taken, or stopping_
    };
    enum class fill : std::uint8_t { waiting, filling, filled };

    // Per thread: contexts and buffers reused from piece to piece.
    struct worker {
        digest_context sha{nullptr, &EVP_MD_CTX_free};
        zstd_context zstd{nullptr, &ZSTD_freeDCtx};
        payload_buffer input;   // stored bytes of compressed payloads
        payload_buffer window;  // raw bytes read only to be verified, or to have their planes put
        payload_buffer ring;    // decoded blocks of frames that are not decoded into place
    };

    void plan(const load_tensor& tensor) {
        std::uint64_t end = 0;
        if (tensor.destination != 0 && !checked_add(tensor.destination, tensor.logical_nbytes, end)) {
            throw format_error(concat(path_, ": tensor ", tensor.name, " destination pointer overflows"));
        }
        if (!tensor.chunked) {
            plan_payload(tensor, nullptr, own_payload(tensor));
            return;
        }
        validate_chunk_ranges(tensor.chunks, tensor.logical_nbytes, tensor.shuffle_elem_size, path_, tensor.name);
        for (const chunk_descriptor& chunk : tensor.chunks) plan_payload(tensor, &chunk, chunk_payload(tensor, chunk));
    }

    // Checks what can be checked without reading, then adds the payload's pieces.
    // The payload of `tensor`'s chunk `chunk`, or its own with `chunk` null.
    void plan_payload(const load_tensor& tensor, const chunk_descriptor* chunk, const payload_descriptor& payload) {
        piece p{.tensor = &tensor,
                .payload = payload,
                .chunk_id = chunk ? std::int64_t{chunk->chunk_id} : -1,
                .destination_offset = chunk ? chunk->logical_offset : 0,
                .begin = 0,
                .end = payload.stored_nbytes};
        const bool compressed = payload.flags & payload_flags::COMPRESSED;
        const bool shuffled = payload.flags & payload_flags::BYTE_SHUFFLED;
        if (payload.flags > payload_flags::KNOWN) fail(path_, p, " has unknown tensor flags");
        if (!compressed && payload.codec != codecs::NONE) {
            fail(path_, p, " is uncompressed but has a non-NONE codec");
        }
        if (shuffled && payload.shuffle_elem_size == 0) fail(path_, p, " has zero shuffle element size");
        if (!checksum_field_valid(payload.checksum_type, payload.checksum)) {  // the label only for the message
            validate_checksum_field(payload.checksum_type, payload.checksum, path_,
                                    concat(subject_of(p), p.chunk_id < 0 ? " payload" : ""));
        }
        if (compressed && payload.codec != codecs::NONE && payload.codec != codecs::ZSTD) {
            fail(path_, p, ": ZELK payload uses unknown compression codec; only ZSTD is supported");
        }
        if (p.raw() && payload.stored_nbytes != payload.logical_nbytes) {
            fail(path_, p, " stored size differs from logical size");
        }
        if (shuffled && payload.logical_nbytes % payload.shuffle_elem_size != 0) {
            fail(path_, p, ": ZELK byte-shuffled payload length is not divisible by element size");
        }
        std::size_t size = 0;
        if (!checked_cast(payload.logical_nbytes, size)) throw std::bad_alloc();
        if (settled_in_place(p)) {
            settled_bytes_ += p.logical_bytes();
            return;
        }
        if (checked_in_place(p)) {
            in_place_.push_back({.tensor = &tensor, .chunk = chunk});
            return;
        }

        const std::uint64_t piece_size = blocks_per_piece_ * options_.block_size;
        if (fetched_in_windows(p)) {
            // Cut where the object's windows are cut.
            const std::uint64_t window = window_bytes_;
            const std::uint64_t start = payload.payload_offset;
            if (start % window + payload.stored_nbytes <= window) {
                add_piece(p);
                return;
            }
            split_payload& split = new_split(p);
            for (std::uint64_t begin = 0; begin < payload.stored_nbytes; begin = p.end) {
                p.end = std::min(payload.stored_nbytes, (start + begin) / window * window + window - start);
                add_part(split, p, begin);
            }
            finish_split(split);
            return;
        }
        const bool splittable = p.raw() && !(p.shuffled() && tensor.destination != 0) &&
                                payload.checksum_type != checksum_types::SHA256 && payload.stored_nbytes > piece_size;
        if (!splittable) {
            add_piece(p);
            return;
        }
        split_payload& split = new_split(p);
        for (std::uint64_t begin = 0; begin < payload.stored_nbytes; begin += piece_size) {
            p.end = std::min(payload.stored_nbytes, begin + piece_size);
            add_part(split, p, begin);
        }
        finish_split(split);
    }

    // Raw bytes without checksum that stay where the mapping holds them need no work at all: no
    // piece, so a load of nothing else starts no thread.
    bool settled_in_place(const piece& p) const {
        return p.tensor->destination == 0 && p.raw() && p.payload.checksum_type == checksum_types::NO_CHECKSUM &&
               mapped(p, p.begin, p.end - p.begin);
    }

    // Small raw payloads without destination are checked where the mapping holds them, in runs
    // (group_small_pieces).
    bool checked_in_place(const piece& p) const {
        return !options_.gpu && p.raw() && p.tensor->destination == 0 &&
               p.payload.stored_nbytes <= small_payload_size && mapped(p, 0, p.payload.stored_nbytes);
    }

    // Remote raw payloads for host memory, or only to be checked by CRC-32 (or not at all), are
    // fetched in windows (window_sink); the rest reads block by block.
    bool fetched_in_windows(const piece& p) const {
        std::uint64_t end = 0;
        if (!remote_ || !p.raw() || options_.gpu || p.payload.stored_nbytes == 0 ||
            !checked_add(p.payload.payload_offset, p.payload.stored_nbytes, end) || end > remote_->size()) {
            return false;
        }
        if (p.tensor->destination == 0) return p.payload.checksum_type != checksum_types::SHA256;
        return !p.shuffled();
    }

    split_payload& new_split(const piece& p) {
        split_payload& split = splits_.emplace_back();
        split.tensor = p.tensor;
        split.payload = p.payload;
        split.chunk_id = p.chunk_id;
        return split;
    }

    void add_part(split_payload& split, piece& p, std::uint64_t begin) {
        p.begin = begin;
        p.split = splits_.size();
        p.part = split.part_lengths.size();
        split.part_lengths.push_back(p.end - p.begin);
        add_piece(p);
    }

    void finish_split(split_payload& split) {
        split.part_crcs.resize(split.part_lengths.size());
        if (split.payload.checksum_type != checksum_types::SHA256) return;
        split.landed.resize(split.part_lengths.size());
        split.host_bytes = static_cast<std::uint8_t*>(to_pointer(split.tensor->destination)) +
                           static_cast<std::size_t>(pieces_.back().destination_offset);
        split.sha.reset(EVP_MD_CTX_new());
        if (!split.sha || EVP_DigestInit_ex(split.sha.get(), sha256_method(), nullptr) != 1) {
            throw std::runtime_error("OpenSSL EVP_DigestInit_ex(SHA256) failed: " + openssl_error_text());
        }
    }

    void add_piece(const piece& p) { pieces_.push_back(p); }

    // Small payloads lying close together in the file (consecutive tensors, mostly) are read with
    // one read per run instead of one each, and a thread takes the whole run at once; with a
    // mapping, raw ones without destination are checked where it holds them, a run at a time:
    // many tiny tensors cost little more than their bytes.
    void group_small_pieces() {
        const auto groupable = [&](const piece& p) {
            return !options_.gpu && !p.split && p.payload.stored_nbytes <= small_payload_size &&
                   p.payload.logical_nbytes <= small_payload_size && (p.raw() || p.payload.stored_nbytes != 0);
        };
        items_.reserve(pieces_.size() + in_place_.size() / 16 + 1);
        for (std::size_t first = 0; first < in_place_.size();) {
            work_item item{.first = first, .count = 0, .in_place = true};
            for (std::size_t next = first; next < in_place_.size(); ++next) {
                const in_place_payload& at = in_place_[next];
                const std::uint64_t stored = at.chunk ? at.chunk->stored_nbytes : at.tensor->payload->stored_nbytes;
                if (item.count != 0 && item.cost + stored > options_.block_size) break;
                ++item.count;
                item.cost += stored;
            }
            item.logical_bytes = item.cost;
            items_.push_back(item);
            first += item.count;
        }
        for (std::size_t first = 0; first < pieces_.size();) {
            std::size_t end = first + 1;
            if (groupable(pieces_[first])) {
                const std::uint64_t start = pieces_[first].payload.payload_offset;
                std::uint64_t reach = start + pieces_[first].payload.stored_nbytes;
                for (; end < pieces_.size() && groupable(pieces_[end]); ++end) {
                    const payload_descriptor& next = pieces_[end].payload;
                    if (next.payload_offset < reach || next.payload_offset - reach > small_payload_gap ||
                        next.payload_offset + next.stored_nbytes - start > options_.block_size) {
                        break;
                    }
                    reach = next.payload_offset + next.stored_nbytes;
                }
            }
            work_item item{.first = first, .count = end - first};
            for (std::size_t i = first; i < end; ++i) {
                item.cost += pieces_[i].cost();
                item.logical_bytes += pieces_[i].logical_bytes();
            }
            items_.push_back(item);
            first = end;
        }
    }

    // Stored bytes of `p` in the file: [start_of, end_of).
    static std::uint64_t start_of(const piece& p) { return p.payload.payload_offset + p.begin; }
    static std::uint64_t end_of(const piece& p) { return p.payload.payload_offset + p.end; }

    // Remote: the pieces fetched in windows in object order, those of one window with less than an
    // eighth of it between them one request (those bytes cost less than another request); every
    // other piece an item of its own.
    void group_windows() {
        std::stable_sort(pieces_.begin(), pieces_.end(), [&](const piece& a, const piece& b) {
            const bool a_fetched = fetched_in_windows(a);
            const bool b_fetched = fetched_in_windows(b);
            if (a_fetched != b_fetched) return a_fetched;
            return a_fetched && start_of(a) < start_of(b);
        });
        const std::uint64_t window = window_bytes_;
        for (std::size_t first = 0; first < pieces_.size();) {
            if (!fetched_in_windows(pieces_[first])) {
                items_.push_back(
                    {.first = first, .cost = pieces_[first].cost(), .logical_bytes = pieces_[first].logical_bytes()});
                ++first;
                continue;
            }
            work_item item{.first = first, .window = true};
            const std::uint64_t start = start_of(pieces_[first]);
            std::uint64_t reach = end_of(pieces_[first]);
            item.logical_bytes = pieces_[first].logical_bytes();
            for (std::size_t next = first + 1; next < pieces_.size() && fetched_in_windows(pieces_[next]); ++next) {
                const std::uint64_t at = start_of(pieces_[next]);
                if (at / window != start / window || at < reach || at - reach >= window / 8) break;
                reach = end_of(pieces_[next]);
                item.logical_bytes += pieces_[next].logical_bytes();
                ++item.count;
            }
            item.cost = reach - start;
            items_.push_back(item);
            first += item.count;
        }
    }

    void work() {
        worker self;
        while (!stopping_.load(std::memory_order_relaxed)) {
            const std::size_t next = next_.fetch_add(1, std::memory_order_relaxed);
            if (next >= items_.size()) return;
            try {
                const work_item& item = items_[next];
                if (item.window) {
                    fetch_window(self, item);
                } else if (item.in_place) {
                    verify_mapped_run(self, item);
                } else if (item.count == 1) {
                    if (item.populated) take_populated(next);
                    ask_ahead_of(next + threads_);
                    run_piece(self, pieces_[item.first]);
                } else {
                    run_small_pieces(self, item);
                }
                if (options_.progress) options_.progress->fetch_add(item.logical_bytes, std::memory_order_relaxed);
            } catch (...) {
                stop_with(std::current_exception());
            }
        }
    }

    // One read for a run of small payloads, then each checksummed and put in place from there.
    // Should the read fail, each payload is read alone, so the failure names its own tensor.
    void run_small_pieces(worker& self, const work_item& item) {
        const piece& head = pieces_[item.first];
        const piece& tail = pieces_[item.first + item.count - 1];
        const std::uint64_t start = head.payload.payload_offset;
        const std::size_t span =
            static_cast<std::size_t>(tail.payload.payload_offset + tail.payload.stored_nbytes - start);
        std::uint8_t* bytes = block_buffer(self.input, options_.block_size);
        if (file_.read_at(start, bytes, span).bytes != span) {
            for (std::size_t i = 0; i < item.count; ++i) run_piece(self, pieces_[item.first + i]);
            return;
        }
        for (std::size_t i = 0; i < item.count; ++i) {
            const piece& p = pieces_[item.first + i];
            const std::span<const std::uint8_t> stored{bytes + (p.payload.payload_offset - start),
                                                       static_cast<std::size_t>(p.payload.stored_nbytes)};
            check_whole(self, p, stored);
            if (!p.raw()) {
                decode_whole(self, p, stored);
                continue;
            }
            const output_target target = target_of(p);
            if (target.kind != output_target::host) continue;
            if (p.shuffled()) {
                byte_unshuffle_into(stored, p.payload.shuffle_elem_size, target.host_bytes);
            } else {
                std::memcpy(target.host_bytes, stored.data(), stored.size());
            }
        }
    }

    // The checksum of a payload's stored bytes, all in memory.
    void check_whole(worker& self, const piece& p, std::span<const std::uint8_t> stored) {
        if (p.payload.checksum_type == checksum_types::SHA256 && !self.sha) new_digest(self);
        running_checksum checksum(p.payload.checksum_type, self.sha.get());
        checksum.update(stored.data(), stored.size());
        if (!checksum.matches(p.payload.checksum)) fail_checksum(path_, p);
    }

    // A small zstd payload whose stored bytes are all in memory, checked: decoded in one call on
    // the thread's decoder, straight into place (into the thread's scratch when its planes are to
    // be put together, or when it is only verified). Decoded whole, it needs no window ring of its
    // own. Frames that do not decode to exactly the logical size are decoded again block by block,
    // whose messages say what is wrong with them.
    void decode_whole(worker& self, const piece& p, std::span<const std::uint8_t> stored) {
        const output_target target = target_of(p);
        const std::size_t logical = static_cast<std::size_t>(p.payload.logical_nbytes);
        const bool into_place = target.kind == output_target::host && !p.shuffled();
        std::uint8_t* decoded = into_place ? target.host_bytes : block_buffer(self.window, logical);
        const std::size_t made = ZSTD_decompressDCtx(decoder(self), decoded, logical, stored.data(), stored.size());
        if (ZSTD_isError(made) || made != logical) {
            run_piece(self, p);
            return;
        }
        if (target.kind == output_target::host && p.shuffled()) {
            byte_unshuffle_into({decoded, logical}, p.payload.shuffle_elem_size, target.host_bytes);
        }
    }

    static ZSTD_DCtx* decoder(worker& self) {
        if (!self.zstd) {
            self.zstd.reset(ZSTD_createDCtx());
            if (!self.zstd) throw std::bad_alloc();
        }
        return self.zstd.get();
    }

    // Small raw payloads checked where the mapping holds them (by their checksum, or not at all),
    // a run in one guarded pass over their pages.
    void verify_mapped_run(worker& self, const work_item& item) {
        volatile std::size_t at = item.first;  // where a fault stopped the pass
        const bool whole = touch_mapping([&] {
            for (std::size_t i = item.first; i < item.first + item.count; ++i) {
                at = i;
                const piece p = piece_of(in_place_[i]);
                check_whole(self, p,
                            {mapped(p, 0, p.payload.stored_nbytes), static_cast<std::size_t>(p.payload.stored_nbytes)});
            }
        });
        if (!whole) fail_cut_short(piece_of(in_place_[at]));
    }

    // One request for the pieces of a window, their bytes put in place as they arrive; then each
    // piece's checksum is checked, or handed on when its payload has more pieces.
    void fetch_window(worker& self, const work_item& item) {
        std::vector<window_sink::segment> segments;
        segments.reserve(item.count);
        for (std::size_t i = 0; i < item.count; ++i) {
            const piece& p = pieces_[item.first + i];
            const output_target target = target_of(p);
            segments.push_back({.begin = start_of(p),
                                .end = end_of(p),
                                .into = target.kind == output_target::host ? target.host_bytes + p.begin : nullptr,
                                .crc = p.payload.checksum_type == checksum_types::CRC32});
        }
        const std::uint64_t first = segments.front().begin;
        const std::uint64_t length = segments.back().end - first;
        window_sink sink(first, std::move(segments));
        remote_->fetch(first, length, sink, deadline_);
        for (std::size_t i = 0; i < item.count; ++i) {
            const piece& p = pieces_[item.first + i];
            const window_sink::segment& landed = sink.segments()[i];
            if (p.payload.checksum_type == checksum_types::CRC32) {
                if (p.split) {
                    splits_[p.split - 1].part_crcs[p.part] = landed.crc_value;
                } else if (landed.crc_value != crc32_from_field(p.payload.checksum)) {
                    fail_checksum(path_, p);
                }
            } else if (p.payload.checksum_type == checksum_types::SHA256) {
                if (p.split) {
                    land_sha_part(splits_[p.split - 1], p.part);
                    continue;
                }
                if (!self.sha) new_digest(self);
                running_checksum checksum(checksum_types::SHA256, self.sha.get());
                checksum.update(landed.into, static_cast<std::size_t>(landed.end - landed.begin));
                if (!checksum.matches(p.payload.checksum)) fail_checksum(path_, p);
            }
        }
    }

    // Marks a part of a SHA-256 payload landed and hashes, in order, every landed part no other
    // thread is hashing: the digest runs while later parts are still being fetched.
    static void land_sha_part(split_payload& split, std::size_t part) {
        std::unique_lock lock(split.sha_mutex);
        split.landed[part] = true;
        if (split.hashing) return;  // the thread hashing reaches this part next
        split.hashing = true;
        while (split.hashed < split.landed.size() && split.landed[split.hashed]) {
            const std::uint8_t* bytes = split.host_bytes + split.hashed_bytes;
            const std::uint64_t length = split.part_lengths[split.hashed];
            lock.unlock();
            const bool hashed = EVP_DigestUpdate(split.sha.get(), bytes, static_cast<std::size_t>(length)) == 1;
            lock.lock();
            if (!hashed) {
                split.hashing = false;
                throw std::runtime_error("OpenSSL EVP_DigestUpdate(SHA256) failed: " + openssl_error_text());
            }
            split.hashed_bytes += length;
            ++split.hashed;
        }
        split.hashing = false;
    }

    static void new_digest(worker& self) {
        self.sha.reset(EVP_MD_CTX_new());
        if (!self.sha) throw std::runtime_error("OpenSSL EVP_MD_CTX_new failed: " + openssl_error_text());
    }

    void stop_with(std::exception_ptr failure) {
        {
            std::lock_guard lock(failure_mutex_);
            if (!first_failure_) first_failure_ = failure;
            stopping_ = true;
        }
        std::lock_guard lock(populate_mutex_);
        filled_.notify_all();
        for (populate_stream_state& stream : streams_) stream.taken_moved.notify_one();
    }

    // Whether `item` is a piece of more than a block checksummed where the mapping holds it, which
    // a populate stream reads from storage before a thread takes it.
    bool fills_ahead(const work_item& item) const {
        if (item.count != 1 || item.window || item.in_place) return false;
        const piece& p = pieces_[item.first];
        return p.raw() && p.tensor->destination == 0 && p.end - p.begin > options_.block_size &&
               mapped(p, p.begin, p.end - p.begin);
    }

    // The items populated ahead take the places the largest-first order gave them in the order
    // they are read: by offset, cut into populate_streams stretches of the file of equal bytes,
    // each stream's items in turn with the others' as far along theirs. The storage then serves a
    // few sequential streams, where the largest-first order jumped between tensors.
    void plan_populating() {
        std::vector<std::size_t> places;
        std::vector<work_item> filled;
        for (std::size_t index = 0; index < items_.size(); ++index) {
            if (fills_ahead(items_[index])) {
                places.push_back(index);
                filled.push_back(items_[index]);
            }
        }
        if (filled.empty()) return;
        const auto offset = [&](const work_item& item) {
            return pieces_[item.first].payload.payload_offset + pieces_[item.first].begin;
        };
        std::sort(filled.begin(), filled.end(),
                  [&](const work_item& a, const work_item& b) { return offset(a) < offset(b); });
        std::uint64_t total = 0;
        for (const work_item& item : filled) total += item.cost;
        const std::size_t streams = std::min(populate_streams, filled.size());
        std::vector<std::uint64_t> stream_bytes(streams, 0);
        std::vector<std::uint64_t> along(filled.size());  // bytes of its stream before the item
        std::uint64_t before = 0;
        for (std::size_t i = 0; i < filled.size(); ++i) {
            work_item& item = filled[i];
            item.populated = true;
            item.stream = std::min(streams - 1, static_cast<std::size_t>(static_cast<double>(before) /
                                                                         static_cast<double>(total) * streams));
            along[i] = stream_bytes[item.stream];
            stream_bytes[item.stream] += item.cost;
            before += item.cost;
        }
        std::vector<std::size_t> turn(filled.size());
        for (std::size_t i = 0; i < turn.size(); ++i) turn[i] = i;
        const auto share = [&](std::size_t i) {
            return static_cast<double>(along[i]) / static_cast<double>(stream_bytes[filled[i].stream]);
        };
        std::stable_sort(turn.begin(), turn.end(), [&](std::size_t a, std::size_t b) { return share(a) < share(b); });
        std::vector<std::vector<std::size_t>> stream_items(streams);
        for (std::size_t i = 0; i < turn.size(); ++i) {
            items_[places[i]] = filled[turn[i]];
            stream_items[filled[turn[i]].stream].push_back(places[i]);
        }
        for (std::vector<std::size_t>& indices : stream_items) {
            if (indices.empty()) continue;
            for (const std::size_t index : indices) items_[index].stream = streams_.size();
            streams_.emplace_back().items = std::move(indices);
        }
        fill_.assign(items_.size(), fill::waiting);
    }

    void populate(const piece& p) const {
        populate_mapping(mapped(p, p.begin, p.end - p.begin), static_cast<std::size_t>(p.end - p.begin));
    }

    // Takes populated item `index`: waits while its stream reads it, else reads it here: a stream
    // that has not begun it is behind (or the page cache holds it, when waiting for a stream to
    // get a core would cost more than mapping it).
    void take_populated(std::size_t index) {
        const work_item& item = items_[index];
        const piece& p = pieces_[item.first];
        std::unique_lock lock(populate_mutex_);
        streams_[item.stream].taken += p.end - p.begin;
        streams_[item.stream].taken_moved.notify_one();
        if (fill_[index] == fill::waiting) {
            fill_[index] = fill::filling;
            lock.unlock();
            populate(p);
            lock.lock();
            fill_[index] = fill::filled;
            return;
        }
        filled_.wait(lock, [&] { return stopping_.load(std::memory_order_relaxed) || fill_[index] == fill::filled; });
    }

    // On a thread of its own: the items of stream `stream`, in the order the threads take them,
    // read from storage (waiting for it, which costs no core) and mapped while the threads
    // checksum the ones before, until its share of populate_ahead_bytes lies read and not taken.
    // Storage then streams in the large requests of the system's read-ahead: hints of the pieces
    // ahead alone would read them into small pages in small requests, and faults of the
    // checksumming threads one read window at a time.
    void populate_stream(populate_stream_state& stream) {
        const std::uint64_t ahead = populate_ahead_bytes / streams_.size();
        std::uint64_t passed = 0;  // bytes of the stream's items read or taken by a thread
        for (const std::size_t index : stream.items) {
            const piece& p = pieces_[items_[index].first];
            {
                std::unique_lock lock(populate_mutex_);
                stream.taken_moved.wait(
                    lock, [&] { return stopping_.load(std::memory_order_relaxed) || passed < stream.taken + ahead; });
                if (stopping_.load(std::memory_order_relaxed)) return;
                passed += p.end - p.begin;
                if (fill_[index] != fill::waiting) continue;  // a thread took it first
                fill_[index] = fill::filling;
            }
            populate(p);
            std::lock_guard lock(populate_mutex_);
            fill_[index] = fill::filled;
            filled_.notify_all();
        }
    }

    output_target target_of(const piece& p) const {
        const std::uint64_t destination = p.tensor->destination;
        if (destination == 0) return {};
        const std::uint64_t address = destination + p.destination_offset;
        if (options_.gpu) return {.kind = output_target::device, .device_address = address};
        return {.kind = output_target::host, .host_bytes = static_cast<std::uint8_t*>(to_pointer(address))};
    }

    void run_piece(worker& self, const piece& p) {
        output_target target = target_of(p);
        if (!p.shuffled() || target.kind == output_target::discard) {
            decode(self, p, target);
            return;
        }
        if (target.kind == output_target::host) {
            target.kind = output_target::planes;
            decode(self, p, target);
            return;
        }
        // Device memory gets whole elements: the payload is decoded into host scratch memory first.
        payload_buffer shuffled(static_cast<std::size_t>(p.payload.logical_nbytes));
        held(shuffled.size());
        decode(self, p, {.kind = output_target::host, .host_bytes = shuffled.data()});
        const payload_buffer plain = byte_unshuffle(shuffled.span(), p.payload.shuffle_elem_size);
        for (std::size_t done = 0; done < plain.size();) {
            const std::size_t length = std::min(plain.size() - done, staging_->block_size());
            std::uint8_t* block = staging_->acquire();
            std::memcpy(block, plain.data() + done, length);
            staging_->submit(block, target.device_address + done, length, subject_of(p));
            done += length;
        }
    }

    void decode(worker& self, const piece& p, const output_target& target) {
        if (p.payload.checksum_type == checksum_types::SHA256 && !self.sha) new_digest(self);
        running_checksum checksum(p.payload.checksum_type, self.sha.get());
        if (!p.raw()) {
            decode_zstd(self, p, target, checksum);
            return;
        }
        copy_raw(self, p, target, checksum);
        if (p.split) {
            splits_[p.split - 1].part_crcs[p.part] = checksum.crc();
        } else if (!checksum.matches(p.payload.checksum)) {
            fail_checksum(path_, p);
        }
    }

    // Where the mapping holds stored bytes [offset, offset + length) of `p`; null without mapping.
    const std::uint8_t* mapped(const piece& p, std::uint64_t offset, std::uint64_t length) const {
        std::uint64_t at = 0;
        std::uint64_t end = 0;
        if (!options_.mapping || !checked_add(p.payload.payload_offset, offset, at) || !checked_add(at, length, end) ||
            end > options_.mapping_size) {
            return nullptr;
        }
        return options_.mapping + at;
    }

    [[noreturn]] void fail_cut_short(const piece& p) const {
        throw format_error(concat(path_, ": ", subject_of(p),
                                  ": failed to read ZELK tensor payload: the file was cut short while mapped"));
    }

    // From storage, block by block reads (or faults) would come one at a time: stored bytes
    // [begin, end) of a piece of more than a block are asked for at once (nothing to do when the
    // page cache holds them).
    void ask_ahead(const piece& p, std::uint64_t begin, std::uint64_t end) const {
        std::uint64_t at = 0;
        if (end - begin > options_.block_size && checked_add(p.payload.payload_offset, begin, at)) {
            file_.will_need(at, end - begin);
        }
    }

    // Storage is asked for the piece of item `index` (the one the next free thread takes after
    // the running ones) while the running ones are checksummed or decoded, so reads stay queued
    // from one piece to the next.
    void ask_ahead_of(std::size_t index) const {
        if (index >= items_.size() || items_[index].count != 1 || items_[index].in_place || items_[index].populated) {
            return;
        }
        const piece& p = pieces_[items_[index].first];
        if (p.raw()) {
            ask_ahead(p, p.begin, p.end);
        } else {
            ask_ahead(p, 0, p.payload.stored_nbytes);
        }
    }

    // Reads stored bytes into memory of the engine's: with `from_mapping` (and a mapping) copied
    // from the mapped pages, else read from the file, which leaves no file page counted as the
    // process's own.
    void read(const piece& p, std::uint64_t offset, std::uint8_t* into, std::size_t length, bool from_mapping) {
        if (const std::uint8_t* source = from_mapping ? mapped(p, offset, length) : nullptr) {
            if (!copy_from_mapping(into, source, length)) fail_cut_short(p);
            return;
        }
        std::uint64_t at = 0;
        read_result result;
        if (checked_add(p.payload.payload_offset, offset, at)) {
            result = remote_ ? remote_->read(at, into, length, deadline_) : file_.read_at(at, into, length);
        }
        if (result.bytes != length) {
            throw_read_failure(concat(path_, ": ", subject_of(p), ": failed to read ZELK tensor payload"), result);
        }
    }

    std::uint8_t* block_buffer(payload_buffer& buffer, std::size_t size) {
        if (buffer.size() < size) {
            held(size - buffer.size());
            buffer = payload_buffer(size);
        }
        return buffer.data();
    }

    void held(std::uint64_t bytes) { held_bytes_.fetch_add(bytes, std::memory_order_relaxed); }

    // Stored bytes are the logical bytes: read block by block straight into their place (or into
    // a staging block or window), each block checksummed while it is in cache.
    void copy_raw(worker& self, const piece& p, const output_target& target, running_checksum& checksum) {
        if (target.kind == output_target::discard && mapped(p, p.begin, p.end - p.begin)) {
            verify_mapped(p, checksum);
            return;
        }
        ask_ahead(p, p.begin, p.end);
        const std::size_t block = options_.block_size;
        for (std::uint64_t offset = p.begin; offset < p.end;) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(block, p.end - offset));
            std::uint8_t* into = target.kind == output_target::host     ? target.host_bytes + offset
                                 : target.kind == output_target::device ? staging_->acquire()
                                                                        : block_buffer(self.window, block);
            try {
                read(p, offset, into, length, target.kind == output_target::device);
                checksum.update(into, length);
            } catch (...) {
                if (target.kind == output_target::device) staging_->give_back(into);
                throw;
            }
            if (target.kind == output_target::device) {
                staging_->submit(into, target.device_address + offset, length, subject_of(p));
            } else if (target.kind == output_target::planes) {
                put_planes(p, target, {into, length}, offset);
            }
            offset += length;
        }
    }

    // The stored bytes stay where the mapping holds them: only their checksum is taken, block by
    // block from the mapped pages.
    void verify_mapped(const piece& p, running_checksum& checksum) {
        const std::uint8_t* bytes = mapped(p, p.begin, p.end - p.begin);
        const std::size_t block = options_.block_size;
        for (std::uint64_t done = 0; done < p.end - p.begin;) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(block, p.end - p.begin - done));
            if (!touch_mapping([&] { checksum.update(bytes + done, length); })) fail_cut_short(p);
            done += length;
        }
    }

    static void put_planes(const piece& p, const output_target& target, std::span<const std::uint8_t> run,
                           std::uint64_t position) {
        const std::uint32_t elem_size = p.payload.shuffle_elem_size;
        byte_unshuffle_run(run, position, elem_size, p.payload.logical_nbytes / elem_size, target.host_bytes);
    }

    // The frames are decoded block by block from block-sized inputs, each checksummed as it is
    // read. Host destinations take the decoded blocks themselves; shuffled payloads have their
    // planes put in place from the decoder's ring, GPU destinations get them copied into staging
    // blocks, verification only decodes. After a decoding fault the rest is still read and
    // checksummed, so damage is reported as a checksum mismatch wherever a checksum can tell.
    void decode_zstd(worker& self, const piece& p, const output_target& target, running_checksum& checksum) {
        const std::uint64_t logical = p.payload.logical_nbytes;
        const std::size_t block = options_.block_size;
        std::uint8_t* staging = nullptr;  // device: the staging block being filled, from `flushed` on
        std::size_t staged = 0;
        std::uint64_t flushed = 0;
        auto submit_staging = [&] {
            staging_->submit(std::exchange(staging, nullptr), target.device_address + flushed, staged, subject_of(p));
            flushed += std::exchange(staged, 0);
        };
        zstd_blocks::consumer consume;
        if (target.kind == output_target::planes) {
            consume = [&](const std::uint8_t* bytes, std::size_t length, std::uint64_t position) {
                put_planes(p, target, {bytes, length}, position);
            };
        } else if (target.kind == output_target::device) {
            consume = [&](const std::uint8_t* bytes, std::size_t length, std::uint64_t) {
                while (length != 0) {
                    if (!staging) staging = staging_->acquire();
                    const std::size_t taken = std::min(length, staging_->block_size() - staged);
                    std::memcpy(staging + staged, bytes, taken);
                    staged += taken;
                    bytes += taken;
                    length -= taken;
                    if (staged == staging_->block_size()) submit_staging();
                }
            };
        } else {
            consume = [](const std::uint8_t*, std::size_t, std::uint64_t) {};
        }
        zstd_blocks frames(decoder(self), logical, target.kind == output_target::host ? target.host_bytes : nullptr,
                           self.ring, std::move(consume));
        if (target.kind == output_target::planes) {
            // The first plane is decoded where its bytes are kept until the last plane comes.
            const std::uint32_t elem_size = p.payload.shuffle_elem_size;
            frames.place_first(first_plane_place(target.host_bytes, elem_size, logical / elem_size));
        }
        ask_ahead(p, 0, p.payload.stored_nbytes);
        try {
            std::uint8_t* input = block_buffer(self.input, block);
            for (std::uint64_t offset = 0; offset < p.payload.stored_nbytes;) {
                const std::size_t length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(block, p.payload.stored_nbytes - offset));
                read(p, offset, input, length, false);
                checksum.update(input, length);
                offset += length;
                frames.feed({input, length});
            }
            if (staged != 0) submit_staging();
        } catch (...) {
            if (staging) staging_->give_back(staging);
            throw;
        }
        if (staging) staging_->give_back(staging);
        if (!checksum.matches(p.payload.checksum)) fail_checksum(path_, p);
        if (const std::string problem = frames.problem(); !problem.empty()) fail_zstd(path_, p, problem);
    }

    void check_splits() {
        for (split_payload& split : splits_) {
            const piece whole{.tensor = split.tensor, .payload = split.payload, .chunk_id = split.chunk_id};
            if (split.payload.checksum_type == checksum_types::CRC32) {
                std::uint32_t crc = 0;
                for (std::size_t i = 0; i < split.part_crcs.size(); ++i) {
                    crc = crc32_combine(crc, split.part_crcs[i], split.part_lengths[i]);
                }
                if (crc != crc32_from_field(split.payload.checksum)) fail_checksum(path_, whole);
            } else if (split.payload.checksum_type == checksum_types::SHA256) {
                sha256_digest digest{};
                unsigned int length = 0;
                if (EVP_DigestFinal_ex(split.sha.get(), digest.data(), &length) != 1 || length != digest.size()) {
                    throw std::runtime_error("OpenSSL EVP_DigestFinal_ex(SHA256) failed: " + openssl_error_text());
                }
                if (digest != split.payload.checksum) fail_checksum(path_, whole);
            }
        }
    }

    const random_access_file& file_;
    const std::string_view path_;
    load_options options_;
    const remote_object* remote_;             // the remote object the file reads, or null
    std::uint64_t window_bytes_ = 0;          // remote: bytes of the object's windows
    remote_clock::time_point deadline_ = {};  // the load's, when remote
    // Host buffers made by the load (never freed before its end), besides the destinations.
    std::atomic<std::uint64_t> held_bytes_{0};
    std::uint64_t blocks_per_piece_ = blocks_per_piece;
    unsigned staging_blocks_per_thread_ = staging_blocks_per_thread;
    unsigned threads_ = 1;
    std::uint64_t settled_bytes_ = 0;  // logical bytes of the payloads settled_in_place
    // A piece a payload mostly (small ones checked in place excepted): fresh memory the size of
    // the directory, in huge pages.
    std::vector<piece, huge_page_allocator<piece>> pieces_;
    std::vector<in_place_payload, huge_page_allocator<in_place_payload>> in_place_;
    std::deque<split_payload> splits_;
    std::vector<work_item> items_;
    std::optional<staging_pool> staging_;
    std::atomic<std::size_t> next_{0};
    std::deque<populate_stream_state> streams_;
    std::mutex populate_mutex_;
    std::condition_variable filled_;  // a populated item read, or stopping_
    std::vector<fill> fill_;          // of each populated item; guarded by populate_mutex_
    std::atomic<bool> stopping_{false};
    std::mutex failure_mutex_;
    std::exception_ptr first_failure_;  // guarded by failure_mutex_
};

}  // namespace

std::uint64_t last_remote_load_buffer_bytes() { return last_remote_buffer_bytes.load(); }

void load_tensors(const random_access_file& file, std::string_view path, std::span<const load_tensor> tensors,
                  const load_options& options) {
    engine(file, path, tensors, options).run();
}

}  // namespace zelkio
