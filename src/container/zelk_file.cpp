#include "container/zelk_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "common/checked.hpp"
#include "common/little_endian.hpp"
#include "common/output_file.hpp"
#include "common/remote_object.hpp"
#include "common/text.hpp"
#include "container/footer_overlay.hpp"
#include "container/footer_overlay_appender.hpp"
#include "container/layout.hpp"
#include "format/bounded_reader.hpp"
#include "payload/checksums.hpp"
#include "payload/codecs.hpp"

namespace zelkio {

namespace {

constexpr std::uint64_t trailer_size = footer_trailer_size;

// 18446744073709551615 as "18,446,744,073,709,551,615".
std::string grouped(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void read_exact(const random_access_file& file, const std::string& path, std::uint64_t offset, void* out,
                std::uint64_t n) {
    const read_result result = file.read_at(offset, out, n);
    if (result.bytes != n) throw_read_failure(concat(path, ": failed to read ZELK amendment"), result);
}

// Reads [start, end) of a file forward through a window, so that walking an amendment's pairs
// costs a read call per window rather than per field.
class forward_reader {
public:
    forward_reader(const random_access_file& file, const std::string& path, std::uint64_t start, std::uint64_t end)
        : file_(file), path_(path), position_(start), end_(end) {}

    [[nodiscard]] std::uint64_t position() const { return position_; }

    // False (and nothing read) when the n bytes run past the end.
    bool read(void* out, std::uint64_t n) {
        if (n > end_ - position_) return false;
        auto* bytes = static_cast<unsigned char*>(out);
        while (n != 0) {
            if (position_ < window_start_ || position_ >= window_start_ + window_filled_) fill();
            const std::uint64_t offset = position_ - window_start_;
            const std::uint64_t take = std::min(n, window_filled_ - offset);
            std::memcpy(bytes, window_.data() + offset, take);
            bytes += take;
            position_ += take;
            n -= take;
        }
        return true;
    }
    bool skip(std::uint64_t n) {
        if (n > end_ - position_) return false;
        position_ += n;
        return true;
    }
    template <class T>
    std::optional<T> read_le() {
        unsigned char raw[sizeof(T)];
        if (!read(raw, sizeof raw)) return std::nullopt;
        return load_le<T>(raw);
    }

private:
    void fill() {
        window_start_ = position_;
        window_filled_ = std::min<std::uint64_t>(window_.size(), end_ - position_);
        read_exact(file_, path_, window_start_, window_.data(), window_filled_);
    }

    const random_access_file& file_;
    const std::string& path_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::array<unsigned char, 65536> window_{};
    std::uint64_t window_start_ = 0;
    std::uint64_t window_filled_ = 0;
};

// What the bytes at an amendment's start hold, measured by the block's own encoding.
struct block_extent {
    enum class kind { whole, runs_past_end, malformed };
    kind state;
    std::uint64_t length = 0;  // whole: the block's length
};

// Measures the block ("ZLTF", pair count, pairs) starting at the reader's position without
// decoding it: lengths are followed, tags checked, nothing else. A block cut short by the end of
// the file runs past it; a bad magic or a tag above the last is malformed.
block_extent measure_block(forward_reader& in) {
    using kind = block_extent::kind;
    const std::uint64_t start = in.position();
    const auto magic = in.read_le<std::uint32_t>();
    if (!magic) return {kind::runs_past_end};
    if (*magic != footer_magic) return {kind::malformed};
    const auto count = in.read_le<std::uint64_t>();
    if (!count) return {kind::runs_past_end};

    // Array elements still to be skipped: (element tag, count left), innermost last.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pending;
    // Skips one value of `tag` whose tag word was read; arrays push their elements.
    const auto skip_value = [&](std::uint32_t tag) -> std::optional<kind> {
        if (!is_known_tag(tag)) return kind::malformed;
        const auto value = static_cast<value_tag>(tag);
        if (is_fixed_width(value)) return in.skip(tag_width(value)) ? std::nullopt : std::optional(kind::runs_past_end);
        if (value == value_tag::STRING) {
            const auto length = in.read_le<std::uint64_t>();
            return length && in.skip(*length) ? std::nullopt : std::optional(kind::runs_past_end);
        }
        const auto element = in.read_le<std::uint32_t>();
        const auto elements = element ? in.read_le<std::uint64_t>() : std::nullopt;
        if (!elements) return kind::runs_past_end;
        if (*elements == 0) return std::nullopt;
        if (!is_known_tag(*element)) return kind::malformed;
        const auto element_tag = static_cast<value_tag>(*element);
        if (is_fixed_width(element_tag)) {
            const std::uint64_t width = tag_width(element_tag);
            if (*elements > UINT64_MAX / width) return kind::runs_past_end;
            return in.skip(*elements * width) ? std::nullopt : std::optional(kind::runs_past_end);
        }
        pending.emplace_back(*element, *elements);
        return std::nullopt;
    };
    for (std::uint64_t pair = 0; pair < *count; ++pair) {
        const auto key_length = in.read_le<std::uint64_t>();
        if (!key_length || !in.skip(*key_length)) return {kind::runs_past_end};
        const auto tag = in.read_le<std::uint32_t>();
        if (!tag) return {kind::runs_past_end};
        if (const auto stop = skip_value(*tag)) return {*stop};
        while (!pending.empty()) {
            auto& [element, left] = pending.back();
            if (left == 0) {
                pending.pop_back();
                continue;
            }
            --left;
            // An element carries no tag word of its own: STRING elements are a length and bytes,
            // ARRAY elements an element tag, a count and elements.
            if (element == static_cast<std::uint32_t>(value_tag::STRING)) {
                const auto length = in.read_le<std::uint64_t>();
                if (!length || !in.skip(*length)) return {kind::runs_past_end};
            } else if (const auto stop = skip_value(element)) {
                return {*stop};
            }
        }
    }
    return {kind::whole, in.position() - start};
}

// Whether [start, end) of the file holds only zero bytes.
bool all_zero(const random_access_file& file, const std::string& path, std::uint64_t start, std::uint64_t end) {
    forward_reader in(file, path, start, end);
    unsigned char piece[4096];
    while (in.position() < end) {
        const std::uint64_t n = std::min<std::uint64_t>(sizeof piece, end - in.position());
        in.read(piece, n);
        if (std::any_of(piece, piece + n, [](unsigned char byte) { return byte != 0; })) return false;
    }
    return true;
}

// Walks the amendments after the base container; see find_amendment_tail.
class amendment_walk {
public:
    amendment_walk(const random_access_file& file, const std::string& path, std::uint64_t base_end, std::uint64_t size)
        : file_(file), path_(path), base_(base_end), size_(size) {
        unsigned char magic[4] = {};
        ends_in_trailer_magic_ = size >= trailer_size && file.read_at(size - trailer_size, magic, 4).bytes == 4 &&
                                 load_le<std::uint32_t>(magic) == footer_magic;
        tail_.size = size;
        tail_.data_end = base_end;
        tail_.committed_end = base_end;
    }

    amendment_tail run() {
        while (tail_.committed_end < size_) {
            if (!step()) return tail_;
        }
        tail_.state = amendment_tail::kind::whole;
        return tail_;
    }

private:
    using kind = amendment_tail::kind;

    // Takes one whole amendment at committed_end; false once the tail is classified otherwise.
    bool step() {
        const std::uint64_t start = tail_.committed_end;
        forward_reader in(file_, path_, start, size_);
        const block_extent block = measure_block(in);
        if (block.state == block_extent::kind::malformed) {
            if (all_zero(file_, path_, start, size_)) return classify(kind::torn);
            // Bytes that never were an amendment after a data section never amended.
            if (start == base_ && !ends_in_trailer_magic_) return classify(kind::foreign);
            return damaged("its block is not an amendment block");
        }
        if (block.state == block_extent::kind::runs_past_end) {
            if (last_trailer_points_at(start)) return damaged("its block does not match the length its trailer gives");
            return classify(kind::torn);
        }
        const std::uint64_t trailer_start = start + block.length;
        const sha256_digest checksum = sha256_of_file_range(file_, path_, start, block.length);
        std::array<unsigned char, trailer_size> expected{};
        store_le<std::uint32_t>(expected.data(), footer_magic);
        store_le<std::uint64_t>(expected.data() + 12, start);
        store_le<std::uint64_t>(expected.data() + 20, block.length);
        store_le<std::uint64_t>(expected.data() + 28, base_);
        std::copy(checksum.begin(), checksum.end(), expected.begin() + 36);

        const std::uint64_t present = std::min<std::uint64_t>(trailer_size, size_ - trailer_start);
        std::array<unsigned char, trailer_size> found{};
        read_exact(file_, path_, trailer_start, found.data(), present);
        // The generation is the caller's choice: any value but 0. Every other field is known.
        const bool generation_whole = present >= 12;
        const bool generation_ok = !generation_whole || load_le<std::uint64_t>(found.data() + 4) != 0;
        const auto matches = [&](std::size_t from, std::size_t to) {
            const std::size_t end = std::min<std::size_t>(to, present);
            return from >= end || std::equal(found.begin() + from, found.begin() + end, expected.begin() + from);
        };
        const bool fields_ok = generation_ok && matches(0, 4) && matches(12, trailer_size);
        if (present < trailer_size) {
            if (fields_ok && !last_trailer_points_at(start)) return classify(kind::torn);
            return damaged(fields_ok ? "its block does not match the length its trailer gives"
                                     : "its trailer is cut short and does not match its block");
        }
        if (!fields_ok) {
            const footer_trailer trailer = decode_footer_trailer(found.data());
            if (trailer.magic != footer_magic) return damaged("its trailer's magic is damaged");
            if (trailer.generation == 0) return damaged("its trailer's generation is 0");
            if (trailer.overlay_offset != start || trailer.overlay_size != block.length) {
                return damaged("its trailer does not point at its block");
            }
            if (trailer.base_size != base_) return damaged("its trailer's base size is damaged");
            return damaged("its block does not match its trailer's checksum");
        }
        tail_.committed_generation = load_le<std::uint64_t>(found.data() + 4);
        tail_.committed_end = trailer_start + trailer_size;
        return true;
    }

    // Whether the file's last 68 bytes are a trailer for a block at `start` over this base: then
    // whatever lies between is a whole amendment, not a torn one.
    bool last_trailer_points_at(std::uint64_t start) const {
        if (size_ < trailer_size || size_ - trailer_size < start) return false;
        unsigned char raw[trailer_size];
        read_exact(file_, path_, size_ - trailer_size, raw, trailer_size);
        const footer_trailer trailer = decode_footer_trailer(raw);
        return trailer.magic == footer_magic && trailer.overlay_offset == start && trailer.base_size == base_;
    }

    bool classify(kind state) {
        tail_.state = state;
        return false;
    }

    bool damaged(std::string_view what) {
        const std::string before = tail_.committed_generation == 0 ? std::string("the file's first amendment")
                                                                   : concat("the amendment after generation ",
                                                                            std::to_string(tail_.committed_generation));
        tail_.damage = concat(before, " (", grouped(size_ - tail_.committed_end), " bytes at offset ",
                              grouped(tail_.committed_end), ") is damaged: ", what);
        return classify(kind::damaged);
    }

    const random_access_file& file_;
    const std::string& path_;
    std::uint64_t base_;
    std::uint64_t size_;
    bool ends_in_trailer_magic_ = false;
    amendment_tail tail_;
};

// Releases a lock taken by lock_file when the scope ends.
class lock_scope {
public:
    lock_scope(int fd, bool exclusive, const std::string& path) : fd_(fd) {
        if (!lock_file(fd, exclusive)) {
            throw io_error(concat(path, ": failed to lock ZELK file: ", std::strerror(errno)), errno);
        }
    }
    ~lock_scope() { unlock_file(fd_); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;

private:
    int fd_;
};

// Opens `path`; a failure names the file `name`.
unique_fd open_zelk(const std::string& path, bool writable, const std::string& name) {
    unique_fd fd = open_existing(path, writable);
    if (!fd.valid()) throw io_error(std::strerror(errno), errno, name);
    return fd;
}

std::uint64_t regular_size(const random_access_file& file, const std::string& path) {
    const auto size = file.regular_size();
    if (!size) throw format_error(concat(path, ": not a regular file"));
    return *size;
}

}  // namespace

std::string amendment_tail::description() const {
    const std::string bytes = grouped(extra_bytes());
    switch (state) {
        case kind::whole:
            return "";
        case kind::torn:
            return concat(bytes, " bytes after the ",
                          committed_end > data_end ? "newest complete amendment" : "data section",
                          " are a torn amendment (an append cut short)");
        case kind::foreign:
            return concat(bytes, " bytes after the data section are not an amendment");
        case kind::damaged:
            return damage;
    }
    return "";
}

std::uint64_t data_end(const container_info& info) {
    std::uint64_t end = 0;
    const auto reach = [&end](std::uint64_t offset, std::uint64_t size) {
        if (size != 0) end = std::max(end, offset + size);
    };
    for (const tensor_record& tensor : info.tensors) {
        // A chunked tensor's bytes are its chunks': its own payload fields describe none.
        if (tensor.storage_format != storage_chunked_raw_dense) {
            reach(tensor.payload.payload_offset, tensor.payload.stored_nbytes);
        }
        for (const chunk_descriptor& chunk : tensor.chunks) reach(chunk.payload_offset, chunk.stored_nbytes);
    }
    for (const segment_record& segment : info.segments) reach(segment.payload_offset, segment.payload_size);
    return info.header_length + end;
}

amendment_tail find_amendment_tail(const random_access_file& file, const std::string& path, std::uint64_t base_end,
                                   std::uint64_t size) {
    return amendment_walk(file, path, base_end, size).run();
}

zelk_file zelk_file::open(const std::string& path, digest_check digest, const std::string& name) {
    const std::string& shown = name.empty() ? path : name;
    zelk_file out(random_access_file::adopt(open_zelk(path, false, shown)), shown);
    {
        const lock_scope shared(out.file_.descriptor(), false, shown);
        out.read_whole(true);
    }
    if (out.tail_.state == amendment_tail::kind::damaged) {
        throw damaged_amendment_error(concat(shown, ": ", out.tail_.damage));
    }
    out.require_readable_payloads();
    if (digest == digest_check::at_open) out.check_header_digest();
    return out;
}

zelk_file zelk_file::open_remote(std::shared_ptr<const remote_object> object, digest_check digest) {
    // An object's version is pinned by its ETag (every read names it): there is no lock to take.
    std::string name = object->name();
    zelk_file out(random_access_file::remote(std::move(object)), std::move(name));
    out.read_whole(false);
    if (out.tail_.state == amendment_tail::kind::damaged) {
        throw damaged_amendment_error(concat(out.path_, ": ", out.tail_.damage));
    }
    out.require_readable_payloads();
    if (digest == digest_check::at_open) out.check_header_digest();
    return out;
}

zelk_file zelk_file::read(random_access_file file, std::string path) {
    zelk_file out(std::move(file), std::move(path));
    out.read_whole(false);
    return out;
}

void zelk_file::read_whole(bool digest_alongside) {
    const std::uint64_t size = regular_size(file_, path_);
    const std::string label(source_label::zelk);
    bounded_reader source(file_, size, path_, label);
    std::optional<footer_overlay> overlay;
    try {
        overlay = read_footer_overlay(source);
    } catch (const format_error&) {
        // A trailer's magic at the end, but no valid amendment: the walk below says which.
    }
    tail_ = amendment_tail{};
    tail_.size = size;
    if (overlay && overlay->present) {
        // The usual file: its last trailer is valid, follows its own block, and the first block
        // starts where its base container ends.
        const bool adjacent = overlay->overlay_offset + overlay->overlay_size == size - trailer_size;
        unsigned char first[4] = {};
        const bool base_ok =
            file_.read_at(overlay->base_size, first, 4).bytes == 4 && load_le<std::uint32_t>(first) == footer_magic;
        if (adjacent && base_ok) {
            const std::uint64_t generation = overlay->generation;
            const std::uint64_t base_size = overlay->base_size;
            if (digest_alongside && overlay->metadata.contains(header_digest_key)) {
                try {
                    digest_task_ = std::make_unique<header_digest_task>(file_, path_);
                    source.report_progress_to(digest_task_.get());
                } catch (const std::system_error&) {  // no thread to spare: the check reads it later
                }
            }
            info_ = parse_container(source, std::move(*overlay), dtype_set::extended);
            if (digest_task_) digest_task_->finish(info_.header_length);
            tail_.data_end = base_size;
            tail_.committed_end = size;
            tail_.committed_generation = generation;
            return;
        }
    }
    if (overlay && !overlay->present) {
        info_ = parse_container(source, footer_overlay{}, dtype_set::extended);
        tail_.data_end = tail_.committed_end = data_end(info_);
        if (tail_.data_end == size) return;
    } else {
        // The base container alone, up to the end of the file, to learn where its data ends.
        bounded_reader base(file_, size, path_, label);
        info_ = parse_container(base, footer_overlay{}, dtype_set::extended);
    }
    tail_ = find_amendment_tail(file_, path_, data_end(info_), size);
    if (tail_.state == amendment_tail::kind::damaged || tail_.state == amendment_tail::kind::foreign) return;
    bounded_reader committed(file_, tail_.committed_end, path_, label);
    info_ = parse_container(committed, dtype_set::extended);
}

void zelk_file::require_readable_payloads() const {
    // The parser lets an empty payload pass wherever it points, as nothing of it is read, but
    // no reader can address one beyond the data section. Every reader makes memory of a tensor's
    // logical size before it reads a byte of it: a size that its stored bytes cannot decode to is
    // refused here, before any such memory is made. A payload beyond the data section is refused
    // before any size fault, wherever either lies.
    // One pass over the records, each touched once (a directory of many small tensors is tens of
    // megabytes of them), its payload's numbers looked at before its text; a message is made only
    // for a fault.
    const std::uint64_t room = info_.payload_end - info_.header_length;
    std::optional<std::string> size_fault;
    for (std::size_t position = 0; position < info_.tensors.size(); ++position) {
        prefetch_record_field(info_.tensors, position + records_ahead, &tensor_record::payload);
        const tensor_record& tensor = info_.tensors[position];
        const payload_descriptor& payload = tensor.payload;
        const auto chunked = [&tensor] { return tensor.storage_format == storage_chunked_raw_dense; };
        if (payload.stored_nbytes == 0 && payload.payload_offset > room && !chunked()) {
            throw format_error(concat(path_, ": tensor ", tensor.name, " payload offset ",
                                      grouped(payload.payload_offset), " lies beyond the data section"));
        }
        if (size_fault) continue;
        // Only a payload of more logical bytes than stored ones can fall short of its size.
        if (payload.logical_nbytes > payload.stored_nbytes && !chunked()) {
            if (const char* fault = undecodable(payload.flags, payload.codec, payload.payload_offset,
                                                payload.stored_nbytes, payload.logical_nbytes)) {
                size_fault = concat(path_, ": tensor ", tensor.name, fault);
                continue;
            }
        }
        for (const chunk_descriptor& chunk : tensor.chunks) {
            if (const char* fault = undecodable(chunk.flags, chunk.codec, chunk.payload_offset, chunk.stored_nbytes,
                                                chunk.logical_nbytes)) {
                size_fault = concat(path_, ": tensor ", tensor.name, " chunk ", std::to_string(chunk.chunk_id), fault);
                break;
            }
        }
    }
    if (size_fault) throw format_error(*size_fault);
}

const char* zelk_file::undecodable(std::uint32_t flags, std::uint32_t codec, std::uint64_t offset, std::uint64_t stored,
                                   std::uint64_t logical) const {
    if (const char* fault = undecodable_size(flags, codec, stored, logical)) return fault;
    // A size this far beyond its stored bytes is judged by what its frames declare, in a local
    // file: a remote one would take a request per such payload before its load's own requests.
    // Bytes that cannot be read here are left to the decode, which reports the read.
    if (!(flags & payload_flags::COMPRESSED) || codec != codecs::ZSTD || logical / zstd_frames_read_beyond <= stored ||
        file_.remote() != nullptr) {
        return nullptr;
    }
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!checked_add(info_.header_length, offset, start) || !checked_add(start, stored, end) || end > tail_.size) {
        return nullptr;
    }
    payload_buffer frames(static_cast<std::size_t>(stored));
    if (file_.read_at(start, frames.data(), stored).bytes != stored) return nullptr;
    return zstd_frames_fall_short(frames.span(), logical) ? zstd_length_mismatch : nullptr;
}

void zelk_file::check_header_digest() {
    const metadata_entry* recorded = info_.metadata.find(header_digest_key);
    if (recorded == nullptr) {
        header_digest_ = header_digest_state::absent;
        return;
    }
    const std::unique_ptr<header_digest_task> taken = std::move(digest_task_);
    const auto text = info_.metadata.as_text(*recorded);
    if (!text || *text != (taken ? sha256_hex(taken->digest()) : header_sha256())) {
        throw format_error(concat(path_,
                                  ": ZELK header digest mismatch: the header, metadata or directories changed since "
                                  "the file was saved"));
    }
    header_digest_ = header_digest_state::matches;
}

std::string zelk_file::header_sha256() const {
    return sha256_hex(sha256_of_file_range(file_, path_, 0, info_.header_length));
}

metadata_dict zelk_file::saved_metadata() const {
    metadata_dict out;
    for (const metadata_entry& entry : info_.metadata.entries()) {
        if (!info_.overlay.metadata.contains(entry.key)) {
            out.assign_from(info_.metadata, entry);
        } else if (const metadata_entry* saved = info_.replaced_by_overlay.find(entry.key)) {
            out.assign_from(info_.replaced_by_overlay, *saved);
        }
    }
    return out;
}

metadata_dict zelk_file::amendment() const {
    metadata_dict out;
    if (!info_.overlay.present) return out;
    for (const metadata_entry& entry : info_.metadata.entries()) {
        if (!info_.overlay.metadata.contains(entry.key)) continue;
        const metadata_entry* saved = info_.replaced_by_overlay.find(entry.key);
        if (saved != nullptr && same_value(info_.replaced_by_overlay, *saved, info_.metadata, entry)) continue;
        out.assign_from(info_.metadata, entry);
    }
    return out;
}

std::uint64_t amend_zelk_file(const std::string& path, const amend_request& request) {
    as_usage_errors([&] { require_no_structural_keys(request.set); });  // before the file is touched
    const unique_fd fd = open_zelk(path, true, path);
    const lock_scope exclusive(fd.get(), true, path);
    zelk_file file = zelk_file::read(random_access_file::borrow(fd.get()), path);
    const amendment_tail& tail = file.tail();
    if (tail.state == amendment_tail::kind::damaged || tail.state == amendment_tail::kind::foreign) {
        throw damaged_amendment_error(concat(path, ": ", tail.description()));
    }
    if (tail.state == amendment_tail::kind::torn) {
        if (::ftruncate(fd.get(), static_cast<off_t>(tail.committed_end)) != 0) {
            throw io_error(concat(path, ": failed to cut a torn amendment off: ", std::strerror(errno)), errno);
        }
        sync_file(fd.get(), path);
    }
    const container_info& info = file.info();

    // The file keeps only its newest amendment, so the values of the one in effect carry over.
    const metadata_dict earlier = request.replace ? metadata_dict{} : file.amendment();
    for (const std::string& key : request.drop) {
        if (earlier.contains(key)) continue;
        if (info.metadata.contains(key)) {
            throw format_error(concat(path, ": ", key,
                                      " is saved in the file itself, not set by an amendment; an amendment can give "
                                      "it another value but cannot remove it"));
        }
        throw format_error(concat(path, ": ", key, " is not in the file's metadata"));
    }
    metadata_dict amendment;
    for (const metadata_entry& entry : earlier.entries()) {
        if (std::find(request.drop.begin(), request.drop.end(), entry.key) == request.drop.end()) {
            amendment.assign_from(earlier, entry);
        }
    }
    for (const std::string& key : request.carried) {
        if (const metadata_entry* entry = info.metadata.find(key)) amendment.assign_from(info.metadata, *entry);
    }
    for (const metadata_entry& entry : request.set.entries()) amendment.assign_from(request.set, entry);

    const std::uint64_t generation = info.overlay.generation + 1;
    require_footer_overlay_generation(generation);
    const prepared_footer_overlay prepared = prepare_footer_overlay(amendment, generation);
    append_footer_overlay(fd.get(), tail.committed_end, prepared, info.payload_end, path);
    return generation;
}

repair_result repair_zelk_file(const std::string& path, bool force) {
    const unique_fd fd = open_zelk(path, true, path);
    const lock_scope exclusive(fd.get(), true, path);
    repair_result result;
    result.tail = zelk_file::read(random_access_file::borrow(fd.get()), path).tail();
    const amendment_tail& tail = result.tail;
    result.size = result.kept = tail.size;
    if (tail.state == amendment_tail::kind::whole) return result;
    if (tail.state != amendment_tail::kind::torn && !force) {
        throw damaged_amendment_error(concat(path, ": ", tail.description()));
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(tail.committed_end)) != 0) {
        throw io_error(concat(path, ": failed to cut the file's end off: ", std::strerror(errno)), errno);
    }
    sync_file(fd.get(), path);
    result.kept = tail.committed_end;
    return result;
}

}  // namespace zelkio
