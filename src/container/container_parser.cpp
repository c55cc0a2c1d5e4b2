#include "container/container_parser.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/little_endian.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "container/layout.hpp"
#include "payload/payload_check.hpp"

namespace zelkio {

namespace {

// Name length, directory flags, ndim, dtype length and payload offset.
constexpr std::uint64_t min_tensor_record_size = 4 + 4 + 4 + 4 + 8;

// Records reserved up front at most: a directory claiming more grows as its records arrive, so a
// count that lies about a large file reserves no more than this.
constexpr std::uint64_t max_reserved_records = std::uint64_t{1} << 20;

// Records of at least this many bytes are faulted in by another thread while the parse fills them.
constexpr std::size_t min_faulted_ahead_bytes = std::size_t{4} << 20;

// The set of tensor names read so far: open addressing over the positions of the records that
// hold them, each slot with its name's hash, so that a probe reads another record's name only
// when the hashes match. A name waits in a short queue between its hash and its insert while
// its slot is fetched, so that the table's cache misses overlap instead of following each other.
class tensor_name_set {
public:
    tensor_name_set(const tensor_records& records, std::uint64_t expected_names)
        : records_(records), slots_(capacity_for(expected_names)) {}

    // Queues the name of the record at `position`, inserting the oldest queued one when the queue
    // is full. @return the position of a record whose name was in the set already (the queue is
    // then emptied), or nothing.
    std::optional<std::size_t> add(std::size_t position) {
        const std::size_t hash = std::hash<std::string_view>()(records_[position].name);
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        std::optional<std::size_t> duplicate;
        if (queued_ == queue_.size()) duplicate = insert_oldest();
        if (duplicate) return duplicate;
        queue_[(first_ + queued_) % queue_.size()] = {hash, position};
        ++queued_;
        return std::nullopt;
    }

    // Inserts every queued name, in order. @return as add.
    std::optional<std::size_t> finish() {
        while (queued_ != 0) {
            if (const auto duplicate = insert_oldest()) return duplicate;
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t no_position = std::numeric_limits<std::size_t>::max();
    struct slot {
        std::size_t hash = 0;
        std::size_t position = no_position;
    };
    using slot_table = std::vector<slot, huge_page_allocator<slot>>;

    static std::size_t capacity_for(std::uint64_t names) {
        std::size_t capacity = 16;
        while (capacity < 2 * names) capacity *= 2;
        return capacity;
    }

    std::optional<std::size_t> insert_oldest() {
        const slot name = queue_[first_];
        first_ = (first_ + 1) % queue_.size();
        --queued_;
        if (2 * (size_ + 1) > slots_.size()) grow();
        slot& found = find(name.hash, records_[name.position].name);
        if (found.position != no_position) {
            queued_ = 0;
            return name.position;
        }
        found = name;
        ++size_;
        return std::nullopt;
    }

    // The slot that holds `name`, or the free slot where it belongs. The table is never full.
    slot& find(std::size_t hash, std::string_view name) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].position != no_position &&
               (slots_[i].hash != hash || records_[slots_[i].position].name != name)) {
            i = (i + 1) & mask;
        }
        return slots_[i];
    }

    void grow() {
        slot_table larger(2 * slots_.size());
        const std::size_t mask = larger.size() - 1;
        for (const slot& taken : slots_) {
            if (taken.position == no_position) continue;
            std::size_t i = taken.hash & mask;
            while (larger[i].position != no_position) i = (i + 1) & mask;
            larger[i] = taken;
        }
        slots_.swap(larger);
    }

    const tensor_records& records_;
    slot_table slots_;
    std::size_t size_ = 0;
    std::array<slot, 16> queue_;  // names hashed but not yet inserted, from first_ on
    std::size_t first_ = 0;
    std::size_t queued_ = 0;
};

class container_parse {
public:
    container_parse(bounded_reader& source, dtype_set dtypes)
        : source_(source), path_(source.path()), dtypes_(dtypes) {}

    container_info run(std::optional<footer_overlay> known_overlay);

private:
    [[noreturn]] void fail(std::string_view what) const { throw format_error(concat(path_, ": ", what)); }
    [[noreturn]] void fail_tensor(std::string_view before, const std::string& name, std::string_view after) const {
        throw format_error(concat(path_, ": ", before, "tensor ", name, after));
    }

    std::optional<std::uint64_t> reserved_u64(std::string_view key) const;
    std::uint64_t directory_count(std::string_view count_key, std::string_view format_key,
                                  std::string_view missing_format) const;
    void read_tensor_directory(std::uint64_t count);
    // The records of read_tensor_directory, each name queued in `names` and its duplicate
    // reported through `check_names`.
    template <class CheckNames>
    void read_tensor_records(std::uint64_t count, tensor_name_set& names, const CheckNames& check_names);
    void read_chunk_directory(std::uint64_t count);
    void check_chunk_coverage();
    void read_segment_directory(std::uint64_t count);
    void read_moe_table(std::uint64_t count, std::optional<std::uint64_t> expert_bound);
    void check_payload_ranges(std::uint64_t limit);

    bounded_reader& source_;
    const std::string& path_;
    dtype_set dtypes_;
    container_info info_;
    std::vector<byte_range> payload_ranges_;  // tensors and chunks; they may not overlap
    std::vector<byte_range> segment_ranges_;  // may overlap anything
};

std::optional<std::uint64_t> container_parse::reserved_u64(std::string_view key) const {
    const metadata_entry* entry = info_.metadata.find(key);
    if (entry == nullptr) return std::nullopt;
    const auto value = info_.metadata.as_u64(*entry);
    if (!value)
        throw metadata_conversion_error(info_.metadata, *entry, metadata_conversion_error::target::unsigned_integer,
                                        path_);
    return value;
}

std::uint64_t container_parse::directory_count(std::string_view count_key, std::string_view format_key,
                                               std::string_view missing_format) const {
    const std::optional<std::uint64_t> count = reserved_u64(count_key);
    if (!count) return 0;
    const metadata_entry* format = info_.metadata.find(format_key);
    if (format == nullptr) fail(missing_format);
    const auto text = info_.metadata.as_text(*format);
    if (!text) {
        throw metadata_conversion_error(info_.metadata, *format, metadata_conversion_error::target::text, path_);
    }
    if (*text != "v1") fail(missing_format);
    return *count;
}

void container_parse::read_tensor_directory(std::uint64_t count) {
    // Every record takes at least 24 bytes, which bounds the room reserved for a claimed count.
    const std::uint64_t expected =
        std::min({count, (source_.limit() - source_.position()) / min_tensor_record_size, max_reserved_records});
    info_.tensors.reserve(expected);
    payload_ranges_.reserve(expected);
    // A large directory's records are fresh memory the kernel faults in and clears: that is done on
    // another core while this one parses into them (they never move: `expected` records are all).
    pool_task faulting;
    const std::size_t record_bytes = static_cast<std::size_t>(expected) * sizeof(tensor_record);
    if (expected == count && record_bytes >= min_faulted_ahead_bytes) {
        try {
            faulting = thread_pool::shared().start(
                [records = info_.tensors.data(), record_bytes] { fault_in_for_writing(records, record_bytes); });
        } catch (const std::system_error&) {  // no thread to spare: the parse faults them in itself
        }
    }
    const auto faulted = [&faulting] {
        if (!thread_pool::shared().withdraw(faulting)) faulting.wait();
    };
    tensor_name_set names(info_.tensors, expected);
    const auto check_names = [&](std::optional<std::size_t> duplicate) {
        if (duplicate) fail(concat("duplicate tensor name: ", info_.tensors[*duplicate].name));
    };
    try {
        read_tensor_records(count, names, check_names);
        check_names(names.finish());
    } catch (...) {
        faulted();
        // The names still queued come before the record that failed: a duplicate among them is
        // the directory's first fault.
        check_names(names.finish());
        throw;
    }
    faulted();
}

template <class CheckNames>
void container_parse::read_tensor_records(std::uint64_t count, tensor_name_set& names, const CheckNames& check_names) {
    std::string dims;
    // Tensors of a directory mostly share a few dtypes: the last one's element bits are kept.
    std::string last_dtype;
    std::uint32_t last_bits = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
        prefetch_record_room(info_.tensors, info_.tensors.size() + records_ahead);
        tensor_record& record = info_.tensors.emplace_back();
        record.index = index;
        source_.read_compact_string(record.name);
        const std::string& name = record.name;
        check_names(names.add(info_.tensors.size() - 1));

        const std::uint32_t directory_flags = source_.read_u32();
        if (directory_flags > known_directory_flags) fail_tensor("", name, " has unknown directory flags");

        const std::uint32_t ndim = source_.read_u32();
        const std::uint64_t dims_size = std::uint64_t{ndim} * 8;
        const unsigned char* dim_bytes = nullptr;
        if (dims_size <= bounded_reader::view_limit) {
            dim_bytes = source_.take(dims_size);
        } else {  // grows only as the bytes arrive, whatever ndim claims
            dims.clear();
            source_.read_append(dims, dims_size);
            dim_bytes = reinterpret_cast<const unsigned char*>(dims.data());
        }
        record.shape.resize(ndim);
        for (std::uint32_t k = 0; k < ndim; ++k) record.shape[ndim - 1 - k] = load_le<std::uint64_t>(dim_bytes + 8 * k);

        source_.read_compact_string(record.logical_dtype);
        record.payload.payload_offset = source_.read_u64();
        if (record.logical_dtype != last_dtype) {
            last_bits = dtype_element_bits(record.logical_dtype, dtypes_);
            last_dtype = record.logical_dtype;
        }
        record.payload.logical_nbytes = dtype_logical_nbytes(last_bits, record.logical_dtype, record.shape);

        if (directory_flags & HAS_STORAGE_FORMAT) source_.read_compact_string(record.storage_format);
        record.payload.stored_nbytes =
            (directory_flags & HAS_STORED_NBYTES) ? source_.read_u64() : record.payload.logical_nbytes;
        if (directory_flags & HAS_TENSOR_FLAGS) record.payload.flags = source_.read_u32();
        if (directory_flags & HAS_COMPRESSION_CODEC) record.payload.codec = source_.read_u32();
        if (directory_flags & HAS_SHUFFLE_ELEM_SIZE) record.payload.shuffle_elem_size = source_.read_u32();
        if (directory_flags & HAS_CHECKSUM) {
            record.payload.checksum_type = source_.read_u32();
            source_.read(record.payload.checksum.data(), record.payload.checksum.size());
        }

        if (!checksum_field_valid(record.payload.checksum_type,
                                  record.payload.checksum)) {  // the label is made only for the message
            validate_checksum_field(record.payload.checksum_type, record.payload.checksum, path_,
                                    concat("tensor ", name));
        }
        const payload_problems problems = check_payload(record.payload);
        if (problems.has(payload_problem::unknown_flags)) fail_tensor("", name, " has unknown tensor flags");
        if (problems.has(payload_problem::unknown_codec)) fail_tensor("", name, " has unknown compression codec");
        if (record.logical_dtype.empty() || record.storage_format.empty()) {
            fail_tensor("", name, " has empty dtype or storage format");
        }
        if (problems.has(payload_problem::codec_without_compression)) {
            fail_tensor("uncompressed ", name, " has non-NONE codec");
        }
        if (problems.has(payload_problem::compressed_without_codec))
            fail_tensor("compressed ", name, " has NONE codec");
        if (record.storage_format == storage_raw_dense && !(record.payload.flags & payload_flags::COMPRESSED) &&
            record.payload.stored_nbytes != record.payload.logical_nbytes) {
            fail_tensor("raw_dense ", name, " stored_nbytes != logical_nbytes");
        }
        if (problems.has(payload_problem::zero_shuffle_size)) {
            fail_tensor("byte-shuffled ", name, " has zero shuffle size");
        }
        if (problems.has(payload_problem::shuffle_size_indivisible)) {
            fail_tensor("byte-shuffled ", name, " has incompatible logical size");
        }
        if (problems.has(payload_problem::range_overflows)) fail_tensor("", name, " payload range overflows");
        if (record.storage_format != storage_chunked_raw_dense && record.payload.stored_nbytes != 0) {
            payload_ranges_.emplace_back(record.payload.payload_offset,
                                         record.payload.payload_offset + record.payload.stored_nbytes);
        }
    }
}

void container_parse::read_chunk_directory(std::uint64_t count) {
    std::unordered_set<std::uint64_t> seen;  // tensor_id << 32 | chunk_id
    unsigned char raw[chunk_record_size];
    for (std::uint64_t i = 0; i < count; ++i) {
        source_.read(raw, sizeof raw);
        chunk_descriptor chunk;
        chunk.tensor_id = load_le<std::uint32_t>(raw);
        chunk.chunk_id = load_le<std::uint32_t>(raw + 4);
        chunk.logical_offset = load_le<std::uint64_t>(raw + 8);
        chunk.logical_nbytes = load_le<std::uint64_t>(raw + 16);
        chunk.payload_offset = load_le<std::uint64_t>(raw + 24);
        chunk.stored_nbytes = load_le<std::uint64_t>(raw + 32);
        chunk.codec = load_le<std::uint32_t>(raw + 40);
        chunk.flags = load_le<std::uint32_t>(raw + 44);
        chunk.checksum_type = load_le<std::uint32_t>(raw + 48);
        const std::uint32_t reserved = load_le<std::uint32_t>(raw + 52);
        std::copy_n(raw + 56, chunk.checksum.size(), chunk.checksum.begin());

        if (chunk.tensor_id >= info_.tensors.size()) fail("chunk record references invalid tensor_id");
        if (!seen.insert(std::uint64_t{chunk.tensor_id} << 32 | chunk.chunk_id).second) fail("duplicate chunk record");
        if (reserved != 0) fail("chunk record has non-zero reserved field");
        tensor_record& tensor = info_.tensors[chunk.tensor_id];
        const payload_problems problems = check_payload(chunk_payload(chunk, tensor.payload.shuffle_elem_size));
        if (problems.has(payload_problem::unknown_flags)) fail("chunk record has unknown flags");
        if (problems.has(payload_problem::unknown_codec)) fail("chunk record has unknown codec");
        if (problems.has(payload_problem::compressed_without_codec)) fail("compressed chunk has NONE codec");
        if (problems.has(payload_problem::codec_without_compression)) fail("uncompressed chunk has non-NONE codec");
        if (chunk.logical_nbytes == 0 || chunk.stored_nbytes == 0) fail("chunk record has zero size");
        if (tensor.storage_format != storage_chunked_raw_dense) fail("chunk record attached to non-chunked tensor");
        if (chunk.logical_offset > tensor.payload.logical_nbytes ||
            chunk.logical_nbytes > tensor.payload.logical_nbytes - chunk.logical_offset) {
            fail("chunk logical range exceeds tensor logical size");
        }
        if (problems.has(payload_problem::zero_shuffle_size) ||
            problems.has(payload_problem::shuffle_size_indivisible)) {
            fail("byte-shuffled chunk has incompatible shuffle size");
        }
        if (problems.has(payload_problem::range_overflows)) fail("chunk payload range overflows");
        validate_checksum_field(chunk.checksum_type, chunk.checksum, path_, "chunk record");
        tensor.chunks.push_back(chunk);
        payload_ranges_.emplace_back(chunk.payload_offset, chunk.payload_offset + chunk.stored_nbytes);
    }
}

void container_parse::check_chunk_coverage() {
    for (tensor_record& tensor : info_.tensors) {
        if (tensor.storage_format != storage_chunked_raw_dense) continue;
        if (tensor.payload.logical_nbytes > 0 && tensor.chunks.empty()) fail("chunked_raw_dense tensor has no chunks");
        std::sort(tensor.chunks.begin(), tensor.chunks.end(), [](const chunk_descriptor& a, const chunk_descriptor& b) {
            return std::pair(a.logical_offset, a.chunk_id) < std::pair(b.logical_offset, b.chunk_id);
        });
        validate_chunk_ranges(tensor.chunks, tensor.payload.logical_nbytes, tensor.payload.shuffle_elem_size, path_,
                              tensor.name);
    }
}

void container_parse::read_segment_directory(std::uint64_t count) {
    std::unordered_set<std::uint32_t> ids;
    unsigned char raw[segment_record_size];
    const std::uint64_t tensor_count = info_.tensors.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        source_.read(raw, sizeof raw);
        const auto u32_at = [&](std::size_t offset) { return load_le<std::uint32_t>(raw + offset); };
        const segment_record segment{u32_at(0),
                                     u32_at(4),
                                     u32_at(8),
                                     u32_at(12),
                                     u32_at(16),
                                     u32_at(20),
                                     u32_at(24),
                                     u32_at(28),
                                     load_le<std::uint64_t>(raw + 32),
                                     load_le<std::uint64_t>(raw + 40),
                                     u32_at(48),
                                     u32_at(52),
                                     u32_at(56),
                                     u32_at(60),
                                     u32_at(64)};
        if (!ids.insert(segment.segment_id).second) fail("duplicate segment_id");
        if (u32_at(68) != 0) fail("segment record has non-zero reserved field");
        if (segment.layer_end < segment.layer_start) fail("segment layer range is reversed");
        if (segment.expert_end < segment.expert_start) fail("segment expert range is reversed");
        if (segment.first_tensor_id > tensor_count || segment.tensor_count > tensor_count - segment.first_tensor_id) {
            fail("segment tensor range exceeds tensor directory");
        }
        std::uint64_t end;
        if (!checked_add(segment.payload_offset, segment.payload_size, end)) fail("segment payload range overflows");
        if (segment.payload_size != 0) segment_ranges_.emplace_back(segment.payload_offset, end);
        info_.segments.push_back(segment);
    }
}

void container_parse::read_moe_table(std::uint64_t count, std::optional<std::uint64_t> expert_bound) {
    std::unordered_set<std::uint32_t> segment_ids;
    for (const segment_record& segment : info_.segments) segment_ids.insert(segment.segment_id);
    std::unordered_set<std::uint32_t> tensor_ids;
    unsigned char raw[moe_record_size];
    for (std::uint64_t i = 0; i < count; ++i) {
        source_.read(raw, sizeof raw);
        const auto u32_at = [&](std::size_t offset) { return load_le<std::uint32_t>(raw + offset); };
        const moe_expert_record expert{u32_at(0), u32_at(4), u32_at(8), u32_at(12), u32_at(16), u32_at(20), u32_at(24)};
        if (u32_at(28) != 0) fail("MoE expert record has non-zero reserved field");
        if (expert.tensor_id >= info_.tensors.size()) fail("MoE expert record references invalid tensor_id");
        if (!tensor_ids.insert(expert.tensor_id).second) fail("duplicate MoE expert tensor_id");
        if (expert_bound && expert.expert_id >= *expert_bound) fail("MoE expert_id exceeds zelk.moe.n_experts");
        if (expert.segment_id != moe_no_segment && !info_.segments.empty() &&
            !segment_ids.contains(expert.segment_id)) {
            fail("MoE expert record references unknown segment_id");
        }
        require_utf8(info_.tensors[expert.tensor_id].name);
        info_.moe_experts.push_back(expert);
    }
}

void container_parse::check_payload_ranges(std::uint64_t limit) {
    const std::uint64_t room = limit - info_.header_length;
    switch (zelkio::check_payload_ranges(payload_ranges_, room)) {
        case range_problem::overlap:
            fail("tensor payload ranges overlap");
        case range_problem::beyond_end:
            fail("tensor payload range exceeds file size");
        case range_problem::none:
            break;
    }
    for (const auto& [start, end] : segment_ranges_) {
        if (end > room) fail("segment payload range exceeds file size");
    }
}

container_info container_parse::run(std::optional<footer_overlay> known_overlay) {
    info_.overlay = known_overlay ? std::move(*known_overlay) : read_footer_overlay(source_);
    if (info_.overlay.present) source_.set_limit(info_.overlay.base_size);
    info_.payload_end = source_.limit();

    if (source_.read_u32() != zelk_magic) fail("invalid ZELK magic");
    if (source_.read_u32() != zelk_version) fail("unsupported ZELK format version; regenerate the artifact");
    const std::uint64_t tensor_count = source_.read_u64();
    const std::uint64_t metadata_count = source_.read_u64();
    info_.metadata = read_metadata(source_, metadata_count, metadata_kind::zelk);
    if (info_.overlay.present) {
        merge_footer_overlay(info_.metadata, info_.overlay.metadata, &info_.replaced_by_overlay);
    }

    const std::uint64_t chunk_count = directory_count(zelk_key::chunk_count, zelk_key::chunk_format,
                                                      "chunk directory requires zelk.chunk_directory.format=v1");
    const std::uint64_t segment_count = directory_count(zelk_key::segment_count, zelk_key::segment_format,
                                                        "segment directory requires zelk.segment_directory.format=v1");
    const std::uint64_t moe_count = directory_count(zelk_key::moe_count, zelk_key::moe_format,
                                                    "MoE expert table requires zelk.moe.expert_table.format=v1");
    const std::optional<std::uint64_t> expert_bound = reserved_u64(zelk_key::moe_n_experts);

    read_tensor_directory(tensor_count);
    read_chunk_directory(chunk_count);
    check_chunk_coverage();
    read_segment_directory(segment_count);
    read_moe_table(moe_count, expert_bound);

    const std::uint64_t alignment = required_alignment(info_.metadata, path_);
    info_.header_length = align_up(source_.position(), alignment, "ZELK");
    if (info_.header_length > source_.limit()) fail("metadata extends beyond file size");
    check_payload_ranges(source_.limit());
    return std::move(info_);
}

std::atomic<std::uint64_t> parses{0};

}  // namespace

container_info parse_container(bounded_reader& source, dtype_set dtypes) {
    parses.fetch_add(1, std::memory_order_relaxed);
    return container_parse(source, dtypes).run(std::nullopt);
}

container_info parse_container(bounded_reader& source, footer_overlay overlay, dtype_set dtypes) {
    parses.fetch_add(1, std::memory_order_relaxed);
    return container_parse(source, dtypes).run(std::move(overlay));
}

std::uint64_t container_parse_count() { return parses.load(std::memory_order_relaxed); }

container_info parse_container_fd(int fd, const std::string& path, std::uint64_t file_size, dtype_set dtypes) {
    bounded_reader source(fd, file_size, path, std::string(source_label::zelk));
    return parse_container(source, dtypes);
}

container_info parse_container_file(const random_access_file& file, const std::string& path, std::uint64_t file_size,
                                    dtype_set dtypes) {
    bounded_reader source(file, file_size, path, std::string(source_label::zelk));
    return parse_container(source, dtypes);
}

container_info parse_container_memory(const void* data, std::uint64_t length, const std::string& path,
                                      dtype_set dtypes) {
    bounded_reader source(data, length, path, std::string(source_label::zelk));
    return parse_container(source, dtypes);
}

}  // namespace zelkio
