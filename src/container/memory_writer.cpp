#include "container/memory_writer.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/little_endian.hpp"
#include "common/output_file.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "container/container_writer.hpp"
#include "container/layout.hpp"
#include "payload/checksums.hpp"
#include "payload/codecs.hpp"

namespace zelkio {
namespace {

// Bytes of the start of a tensor that decide whether shuffling pays off for all of it.
constexpr std::uint64_t shuffle_sample_bytes = 64 << 10;
// Payloads at least this large are compressed on the library's own threads, one per worker:
// alone on one core, the last large tensor of a file would leave the others idle.
constexpr std::uint64_t threaded_piece_bytes = 16 << 20;
// How far the workers may run ahead of the writer, in tensor bytes of pieces started and not yet
// written (beyond one piece per worker): a large piece then keeps one core while the others go on.
// Pieces above threaded_piece_bytes use every core themselves, so twice that is enough; more only
// holds finished frames in memory while the writer waits for the device.
constexpr std::uint64_t run_ahead_bytes = 32 << 20;
// Written bytes handed to the device in steps of this size while the file is being written.
constexpr std::uint64_t writeback_step_bytes = 16 << 20;
// Buffers up to this size are kept for the next piece; larger ones (a huge tensor's) go back at
// once, so that memory held between pieces stays small.
constexpr std::size_t kept_buffer_bytes = 64 << 20;

std::uint32_t element_bytes(const std::string& dtype) {
    return std::max<std::uint32_t>(1, dtype_element_bits(dtype, dtype_set::extended) / 8);
}

// Shuffled floating-point payloads are compressed as noise-like byte planes.
bool holds_floats(const std::string& dtype) {
    return dtype.starts_with('F') || dtype.starts_with('C') || dtype == "BF16";
}

// One payload to store: a whole tensor, or one chunk of a chunked one.
struct piece {
    std::size_t tensor = 0;
    std::uint32_t chunk_id = 0;
    std::uint64_t logical_offset = 0;
    std::uint64_t logical_nbytes = 0;
};

// The stored form of one piece: its own bytes (owned), or the tensor's memory as it is.
struct stored_piece {
    payload_buffer owned;
    const std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;
    std::uint32_t flags = 0;
    std::uint32_t codec = codecs::NONE;
    checksum_field checksum{};
};

// How each tensor is laid out before any byte is encoded.
struct tensor_plan {
    std::uint64_t piece_bytes = 0;  // 0: one raw_dense payload; else the chunk size
    std::uint32_t first_piece = 0;
    std::uint32_t piece_count = 0;
    std::uint32_t shuffle_elem_size = 0;  // decided by the workers; 0 until then
};

// `buffer` holding `size` bytes, reallocated only when it has never been that large.
void fit(payload_buffer& buffer, std::size_t size) {
    if (buffer.capacity() < size) buffer = payload_buffer(size);
    buffer.resize(size);
}

// What one worker keeps from piece to piece, so that no piece pays for fresh tables or pages.
struct worker_scratch {
    explicit worker_scratch(zstd_threads& shared) : compressor(shared) {}
    zstd_compressor compressor;
    payload_buffer shuffled;
    payload_buffer sample_frame;
};

// The shuffle element size for `tensor`: its element size when shuffling is asked for and, with
// when_smaller, a sample of its first bytes compresses smaller shuffled than plain; else 0.
std::uint32_t choose_shuffle(const memory_tensor& tensor, const memory_write_options& options,
                             worker_scratch& scratch) {
    const std::uint32_t elem = element_bytes(tensor.dtype);
    if (!options.try_zstd || options.shuffle == shuffle_choice::never || elem <= 1 || tensor.nbytes == 0) return 0;
    if (options.shuffle == shuffle_choice::always) return elem;
    const std::uint64_t sample = std::min(tensor.nbytes, shuffle_sample_bytes) / elem * elem;
    if (sample == 0) return 0;
    const std::span<const std::uint8_t> plain(tensor.data, sample);
    fit(scratch.shuffled, sample);
    byte_shuffle_into(plain, elem, scratch.shuffled.data());
    fit(scratch.sample_frame, zstd_frame_bound(sample));
    const std::size_t plain_size = scratch.compressor.compress(plain, options.level, 1, scratch.sample_frame.data());
    const std::size_t shuffled_size =
        scratch.compressor.compress(scratch.shuffled.span(), options.level, 1, scratch.sample_frame.data());
    return shuffled_size < plain_size ? elem : 0;
}

// Encodes pieces on worker threads and hands them back strictly in order; the workers run ahead
// of the writer by a bounded amount, so memory stays bounded however many pieces there are.
class ordered_encoder {
public:
    ordered_encoder(const std::vector<memory_tensor>& tensors, std::vector<tensor_plan>& plans,
                    const std::vector<piece>& pieces, const memory_write_options& options)
        : tensors_(tensors),
          plans_(plans),
          pieces_(pieces),
          options_(options),
          results_(pieces.size()),
          decided_(tensors.size(), false) {
        try {
            for (std::uint32_t i = 0; i < options.workers; ++i) {
                workers_.push_back(thread_pool::shared().start([this] { work(); }));
            }
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ordered_encoder() { stop(); }
    ordered_encoder(const ordered_encoder&) = delete;
    ordered_encoder& operator=(const ordered_encoder&) = delete;

    // The stored form of piece `index`, which must be the next one; rethrows a worker's failure.
    stored_piece take(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return results_[index].has_value() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        stored_piece out = std::move(*results_[index]);
        results_[index].reset();
        taken_ = index + 1;
        ahead_bytes_ -= pieces_[index].logical_nbytes;
        changed_.notify_all();
        return out;
    }

    // Gives the frame buffer of a piece that has been written back for another piece to use.
    void recycle(payload_buffer frame) {
        if (frame.capacity() == 0 || frame.capacity() > kept_buffer_bytes) return;
        const std::lock_guard lock(mutex_);
        if (spare_frames_.size() < options_.workers) spare_frames_.push_back(std::move(frame));
    }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (pool_task& worker : workers_) worker.wait();  // work() lets nothing escape
        workers_.clear();
    }

private:
    bool may_start(std::size_t index) const {
        return index < taken_ + options_.workers || ahead_bytes_ + pieces_[index].logical_nbytes <= run_ahead_bytes;
    }

    void work() {
        std::optional<worker_scratch> scratch;
        while (true) {
            std::size_t index;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock,
                              [&] { return stopping_ || failure_ || next_ == pieces_.size() || may_start(next_); });
                if (stopping_ || failure_ || next_ == pieces_.size()) return;
                index = next_++;
                ahead_bytes_ += pieces_[index].logical_nbytes;
            }
            try {
                if (!scratch) scratch.emplace(zstd_threads_);
                stored_piece done = encode(pieces_[index], *scratch);
                const std::lock_guard lock(mutex_);
                results_[index] = std::move(done);
            } catch (...) {
                const std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
            changed_.notify_all();
        }
    }

    stored_piece encode(const piece& p, worker_scratch& scratch) {
        const memory_tensor& tensor = tensors_[p.tensor];
        tensor_plan& plan = plans_[p.tensor];
        // The first piece of a tensor decides its shuffle; its later pieces are taken only after
        // it (in order), but may run on other workers: they wait for it.
        if (p.chunk_id == 0) {
            const std::uint32_t chosen = choose_shuffle(tensor, options_, scratch);
            const std::lock_guard lock(mutex_);
            plan.shuffle_elem_size = chosen;
            decided_[p.tensor] = true;
            changed_.notify_all();
        } else {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || failure_ || decided_[p.tensor]; });
            if (stopping_ || failure_) return {};
        }
        return encode_piece(tensor.data + p.logical_offset, p.logical_nbytes, plan.shuffle_elem_size,
                            holds_floats(tensor.dtype), scratch);
    }

    stored_piece encode_piece(const std::uint8_t* data, std::uint64_t size, std::uint32_t shuffle_elem_size,
                              bool floats, worker_scratch& scratch) {
        stored_piece out;
        out.bytes = data;
        out.size = size;
        if (options_.try_zstd && size > 0) {
            std::span<const std::uint8_t> input(data, size);
            if (shuffle_elem_size > 1) {
                fit(scratch.shuffled, size);
                byte_shuffle_into(input, shuffle_elem_size, scratch.shuffled.data());
                input = scratch.shuffled.span();
            }
            payload_buffer frame = spare_frame(zstd_frame_bound(size));
            const std::uint32_t threads = size >= threaded_piece_bytes ? options_.workers : 1;
            frame.resize(scratch.compressor.compress(input, options_.level, threads, frame.data(),
                                                     floats && shuffle_elem_size > 1));
            if (scratch.shuffled.capacity() > kept_buffer_bytes) scratch.shuffled = payload_buffer();
            if (compression_pays_off(frame.size(), size, options_.min_ratio)) {
                out.owned = std::move(frame);
                out.bytes = out.owned.data();
                out.size = out.owned.size();
                out.flags = payload_flags::COMPRESSED | (shuffle_elem_size > 1 ? payload_flags::BYTE_SHUFFLED : 0);
                out.codec = codecs::ZSTD;
            } else {
                recycle(std::move(frame));
            }
        }
        const std::span<const std::uint8_t> stored(out.bytes, out.size);
        if (options_.checksum_type == checksum_types::CRC32) out.checksum = crc32_field(crc32_of(stored));
        if (options_.checksum_type == checksum_types::SHA256) out.checksum = sha256_of(stored);
        return out;
    }

    // A frame buffer of at least `size` bytes, a spare one when one is large enough.
    payload_buffer spare_frame(std::size_t size) {
        {
            const std::lock_guard lock(mutex_);
            for (payload_buffer& spare : spare_frames_) {
                if (spare.capacity() >= size) {
                    payload_buffer frame = std::move(spare);
                    spare = std::move(spare_frames_.back());
                    spare_frames_.pop_back();
                    frame.resize(size);
                    return frame;
                }
            }
        }
        return payload_buffer(size);
    }

    const std::vector<memory_tensor>& tensors_;
    std::vector<tensor_plan>& plans_;
    const std::vector<piece>& pieces_;
    const memory_write_options& options_;
    std::vector<std::optional<stored_piece>> results_;
    std::vector<bool> decided_;  // by tensor: its shuffle is chosen
    std::vector<payload_buffer> spare_frames_;
    // A large piece compresses on several threads; all the workers' large pieces share these, so
    // the threads of a write stay about twice its worker count instead of its square.
    zstd_threads zstd_threads_{options_.workers};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    std::uint64_t ahead_bytes_ = 0;  // tensor bytes of the pieces started and not yet taken
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<pool_task> workers_;  // on pooled threads; stop() waits for them before the state above goes away
};

void append_chunk_record(std::string& image, const chunk_descriptor& chunk) {
    append_le<std::uint32_t>(image, chunk.tensor_id);
    append_le<std::uint32_t>(image, chunk.chunk_id);
    append_le<std::uint64_t>(image, chunk.logical_offset);
    append_le<std::uint64_t>(image, chunk.logical_nbytes);
    append_le<std::uint64_t>(image, chunk.payload_offset);
    append_le<std::uint64_t>(image, chunk.stored_nbytes);
    append_le<std::uint32_t>(image, chunk.codec);
    append_le<std::uint32_t>(image, chunk.flags);
    append_le<std::uint32_t>(image, chunk.checksum_type);
    append_le<std::uint32_t>(image, 0);  // reserved
    image.append(reinterpret_cast<const char*>(chunk.checksum.data()), chunk.checksum.size());
}

void add_chunk_directory_keys(metadata_dict& metadata, std::uint64_t chunk_count) {
    std::size_t first = metadata.node_count();
    metadata.append_node({chunk_count > 0xFFFFFFFFu ? value_tag::UINT64 : value_tag::UINT32, 0, 0, chunk_count});
    metadata.commit(std::string(zelk_key::chunk_count), first);
    first = metadata.node_count();
    metadata.append_string("v1");
    metadata.commit(std::string(zelk_key::chunk_format), first);
}

// The header: header, metadata, tensor records and chunk records, without padding.
std::string header_image(const std::vector<tensor_write_entry>& records, const std::vector<chunk_descriptor>& chunks,
                         const metadata_dict& metadata) {
    std::string image = begin_header_image(records.size(), metadata);
    for (const tensor_write_entry& record : records) append_tensor_record(image, record);
    for (const chunk_descriptor& chunk : chunks) append_chunk_record(image, chunk);
    return image;
}

[[noreturn]] void invalid(const std::string& message) { throw usage_error(message); }

}  // namespace

std::vector<file_mapping> map_tensor_sources(std::vector<memory_tensor>& tensors) {
    std::vector<file_mapping> mappings;
    std::map<int, const std::uint8_t*> mapped;  // source descriptor -> its first byte, mapped
    for (memory_tensor& tensor : tensors) {
        if (tensor.data != nullptr || tensor.source_fd < 0) continue;
        auto [found, added] = mapped.try_emplace(tensor.source_fd, nullptr);
        const random_access_file source = random_access_file::borrow(tensor.source_fd);
        const std::uint64_t size = source.regular_size().value_or(0);
        if (added && size > 0) {
            file_mapping& mapping = mappings.emplace_back(source.map(0, size));
            if (mapping.data() == nullptr) {
                throw io_error(concat("tensor ", tensor.name, ": failed to map its source file"), errno);
            }
            found->second = mapping.data();
        }
        std::uint64_t end = 0;
        if (!checked_add(tensor.source_offset, tensor.nbytes, end) || end > size) {
            invalid(concat("tensor ", tensor.name, ": its bytes lie beyond the end of its source file"));
        }
        tensor.data = found->second + tensor.source_offset;
    }
    return mappings;
}

void check_memory_write(const std::vector<memory_tensor>& tensors, std::uint64_t alignment,
                        const memory_write_options& options) {
    if (!(options.min_ratio > 0.0 && options.min_ratio <= 1.0)) invalid("min_ratio must be in (0, 1]");
    if (options.workers == 0) invalid("workers must be at least 1");
    if (alignment == 0) invalid("alignment must be non-zero");
    if (options.checksum_type > checksum_types::SHA256) invalid("checksum type is unknown");
    if (options.try_zstd && (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel())) {
        invalid(concat("level must be in [", std::to_string(ZSTD_minCLevel()), ", ", std::to_string(ZSTD_maxCLevel()),
                       "]"));
    }
    for (const memory_tensor& tensor : tensors) {
        if (tensor.data == nullptr && tensor.nbytes > 0)
            invalid(concat("tensor ", tensor.name, ": its bytes are missing"));
        if (dtype_element_bits(tensor.dtype, dtype_set::extended) == 0)
            invalid(concat("tensor ", tensor.name, ": unknown dtype ", tensor.dtype));
        std::uint64_t expected = 0;
        try {
            expected = dtype_logical_nbytes(tensor.dtype, tensor.shape, dtype_set::extended);
        } catch (const std::runtime_error& error) {
            invalid(concat("tensor ", tensor.name, ": ", error.what()));
        }
        if (expected != tensor.nbytes) {
            invalid(concat("tensor ", tensor.name, ": ", std::to_string(tensor.nbytes), " bytes do not match dtype ",
                           tensor.dtype, " and its shape (", std::to_string(expected), " bytes)"));
        }
    }
}

written_container write_container_from_memory(int fd, const std::string& path,
                                              const std::vector<memory_tensor>& tensors, metadata_dict metadata,
                                              std::uint64_t alignment, const memory_write_options& options,
                                              const std::function<void(std::uint64_t)>& written_bytes) {
    check_memory_write(tensors, alignment, options);

    // The plan: which tensors are chunked, and the pieces in file order.
    std::vector<tensor_plan> plans(tensors.size());
    std::vector<piece> pieces;
    std::uint64_t chunk_count = 0;
    for (std::size_t t = 0; t < tensors.size(); ++t) {
        const memory_tensor& tensor = tensors[t];
        tensor_plan& plan = plans[t];
        plan.first_piece = static_cast<std::uint32_t>(pieces.size());
        const std::uint64_t chunk_above = options.chunk_above ? options.chunk_above : options.chunk_bytes;
        if (options.chunk_bytes > 0 && tensor.nbytes > chunk_above) {
            const std::uint32_t elem = element_bytes(tensor.dtype);
            plan.piece_bytes = std::max<std::uint64_t>(elem, options.chunk_bytes / elem * elem);
            for (std::uint64_t offset = 0, id = 0; offset < tensor.nbytes; offset += plan.piece_bytes, ++id) {
                pieces.push_back(
                    {t, static_cast<std::uint32_t>(id), offset, std::min(plan.piece_bytes, tensor.nbytes - offset)});
            }
            chunk_count += pieces.size() - plan.first_piece;
        } else {
            pieces.push_back({t, 0, 0, tensor.nbytes});
        }
        plan.piece_count = static_cast<std::uint32_t>(pieces.size() - plan.first_piece);
    }
    if (chunk_count > 0) add_chunk_directory_keys(metadata, chunk_count);

    // Records as they will be, with every field the encoder might set present: the largest the
    // header can grow, so the payloads can be written before it is known exactly.
    std::vector<tensor_write_entry> records(tensors.size());
    std::vector<chunk_descriptor> chunks(chunk_count);
    for (std::size_t t = 0; t < tensors.size(); ++t) {
        tensor_write_entry& record = records[t];
        record.name = tensors[t].name;
        record.logical_dtype = tensors[t].dtype;
        record.shape = tensors[t].shape;
        record.payload.logical_nbytes = tensors[t].nbytes;
        record.payload.checksum_type = plans[t].piece_bytes > 0 ? checksum_types::NO_CHECKSUM : options.checksum_type;
        if (plans[t].piece_bytes > 0) record.storage_format = std::string(storage_chunked_raw_dense);
        if (options.try_zstd) {
            record.payload.stored_nbytes = record.payload.logical_nbytes + 1;
            record.payload.flags = payload_flags::COMPRESSED;
            record.payload.codec = codecs::ZSTD;
            record.payload.shuffle_elem_size =
                options.shuffle == shuffle_choice::never ? 0 : element_bytes(record.logical_dtype);
        } else {
            record.payload.stored_nbytes = record.payload.logical_nbytes;
        }
    }
    const std::uint64_t data_start_bound = align_up(header_image(records, chunks, metadata).size(), alignment, "ZELK");

    if (::lseek(fd, static_cast<off_t>(data_start_bound), SEEK_SET) < 0) throw_write_failure(path);
    // Divides the alignment, which the data section's start is a multiple of.
    const std::uint64_t payload_alignment = std::gcd(alignment, std::uint64_t{64});
    std::uint64_t written = 0;
    std::uint64_t handed_to_device = 0;
    {
        ordered_encoder encoder(tensors, plans, pieces, options);
        std::size_t chunk_index = 0;
        for (std::size_t t = 0; t < tensors.size(); ++t) {
            tensor_write_entry& record = records[t];
            const tensor_plan& plan = plans[t];
            // Each tensor starts on a multiple of up to a cache line, so that a raw one lies in the
            // file as its elements lie in memory: a mapped load hands it out where it is.
            const std::uint64_t padding = (payload_alignment - written % payload_alignment) % payload_alignment;
            if (padding > 0 && tensors[t].nbytes > 0) {
                if (!write_zeros(fd, padding)) throw_write_failure(path);
                written += padding;
            }
            record.payload.payload_offset = written;
            record.payload.stored_nbytes = 0;
            for (std::uint32_t k = 0; k < plan.piece_count; ++k) {
                const piece& p = pieces[plan.first_piece + k];
                stored_piece stored = encoder.take(plan.first_piece + k);
                std::uint64_t copied = 0;  // by the kernel, file to file, where it can
                if (stored.owned.data() == nullptr && tensors[t].source_fd >= 0) {
                    copied = random_access_file::borrow(tensors[t].source_fd)
                                 .copy_to(fd, tensors[t].source_offset + p.logical_offset, stored.size);
                }
                write_all(fd, stored.bytes + copied, stored.size - copied, path);
                if (plan.piece_bytes > 0) {
                    chunks[chunk_index++] = {static_cast<std::uint32_t>(t),
                                             p.chunk_id,
                                             p.logical_offset,
                                             p.logical_nbytes,
                                             written,
                                             stored.size,
                                             stored.codec,
                                             stored.flags,
                                             options.checksum_type,
                                             stored.checksum};
                } else {
                    record.payload.flags = stored.flags;
                    record.payload.codec = stored.codec;
                    record.payload.checksum = stored.checksum;
                }
                written += stored.size;
                record.payload.stored_nbytes += stored.size;
                encoder.recycle(std::move(stored.owned));
                if (written - handed_to_device >= writeback_step_bytes) {
                    start_writeback(fd, data_start_bound + handed_to_device, written - handed_to_device);
                    handed_to_device = written;
                }
                if (written_bytes) written_bytes(p.logical_nbytes);
            }
            const bool shuffled = plan.piece_bytes > 0 ? plan.shuffle_elem_size > 1
                                                       : (record.payload.flags & payload_flags::BYTE_SHUFFLED) != 0;
            record.payload.shuffle_elem_size = shuffled ? plan.shuffle_elem_size : 0;
            if (plan.piece_bytes > 0) {
                record.payload.flags = 0;
                record.payload.codec = codecs::NONE;
            }
        }
    }

    // The exact header is no larger than its bound; a gap of zeros fills the difference, and
    // every payload offset counts it in.
    std::string image = header_image(records, chunks, metadata);
    const std::uint64_t data_start = align_up(image.size(), alignment, "ZELK");
    const std::uint64_t gap = data_start_bound - data_start;
    if (gap > 0) {
        for (tensor_write_entry& record : records) record.payload.payload_offset += gap;
        for (chunk_descriptor& chunk : chunks) chunk.payload_offset += gap;
        image = header_image(records, chunks, metadata);
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) throw_write_failure(path);
    write_all(fd, image.data(), image.size(), path);
    if (!write_zeros(fd, data_start - image.size())) throw_write_failure(path);
    if (::ftruncate(fd, static_cast<off_t>(data_start_bound + written)) != 0) throw_write_failure(path);
    return {.header_image = std::move(image), .data_start = data_start, .size = data_start_bound + written};
}

}  // namespace zelkio
