/*
 * Implements the bounded reader's checked reads and the decoder of encoded metadata pairs. Each
 * read is first checked against the limit. It is then served from memory, from the read-ahead
 * window, or from a positional descriptor read: a request that misses the window refills it, and a
 * large request bypasses it. read_metadata decodes pairs at the reader's cursor, appending each
 * value's nodes and arena bytes to a new dict and committing them under the key. An explicit stack
 * of open arrays makes every nested element be read, in file order, before the next key.
 */
#include "format/bounded_reader.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/little_endian.hpp"

namespace zelkio {

namespace {

// Descriptor bytes read ahead per system call; directories are read field by field.
constexpr std::uint64_t window_capacity = 64 * 1024;
// Reads at least half a window long skip the window and go straight to their destination.
constexpr std::uint64_t direct_read_threshold = window_capacity / 2;
// Long strings from a descriptor grow in pieces of this size as their bytes arrive.
constexpr std::uint64_t append_piece = 16 * 1024 * 1024;

}  // namespace

// The window starts empty (window_filled_ is 0), so the first descriptor read always refills it.
bounded_reader::bounded_reader(int fd, std::uint64_t limit, std::string path, std::string label)
    : in_memory_(false),
      file_(random_access_file::borrow(fd)),
      limit_(limit),
      path_(std::move(path)),
      label_(std::move(label)) {}

bounded_reader::bounded_reader(const random_access_file& file, std::uint64_t limit, std::string path, std::string label)
    : in_memory_(false), file_(file.view()), limit_(limit), path_(std::move(path)), label_(std::move(label)) {}

// file_ borrows no descriptor; in_memory_ sends every fetch to memory_ instead.
bounded_reader::bounded_reader(const void* data, std::uint64_t limit, std::string path, std::string label)
    : in_memory_(true),
      memory_(static_cast<const unsigned char*>(data)),
      file_(random_access_file::borrow(-1)),
      limit_(limit),
      path_(std::move(path)),
      label_(std::move(label)) {}

std::string bounded_reader::eof_while_parsing_message() const {
    return path_ + ": unexpected EOF while parsing " + label_;
}
std::string bounded_reader::eof_while_reading_message() const {
    return path_ + ": unexpected EOF while reading " + label_;
}
std::string bounded_reader::failed_to_read_message() const { return path_ + ": failed to read " + label_; }
std::string bounded_reader::unknown_value_type_message() const { return path_ + ": unknown " + label_ + " value type"; }

void bounded_reader::throw_eof_while_parsing() const { throw format_error(eof_while_parsing_message()); }

void bounded_reader::read_at(std::uint64_t offset, void* out, std::uint64_t n) {
    // Written as offset > limit_ - n so that offset + n cannot wrap; n > limit_ is tested first so
    // the subtraction cannot underflow. With limit 100 and n 30, offsets up to 70 pass and 71
    // throws.
    if (n > limit_ || offset > limit_ - n) throw format_error(eof_while_reading_message());
    fetch(offset, out, n);
}

void bounded_reader::read_append_at(std::uint64_t offset, std::string& out, std::uint64_t n) {
    if (n > limit_ || offset > limit_ - n) throw format_error(eof_while_reading_message());
    fetch_append(offset, out, n);
}

void bounded_reader::fetch_from_descriptor(std::uint64_t offset, void* out, std::uint64_t n) {
    if (n == 0) return;
    // Reads of 32 KiB or more go straight into the destination, leaving the window as it was;
    // progress hears the cursor, not `offset`.
    if (n >= direct_read_threshold) {
        if (progress_ != nullptr) progress_->passed(position_);
        const read_result result = file_.read_at(offset, out, n);
        // A short read counts as a failure; the result is passed on for the error.
        if (result.bytes != n) throw_read_failure(failed_to_read_message(), result);
        return;
    }
    // Smaller reads refill the window starting at `offset` and copy its first n bytes.
    std::memcpy(out, refill_window(offset, n), n);
}

const unsigned char* bounded_reader::refill_window(std::uint64_t offset, std::uint64_t n) {
    // Any take() request therefore fits in one window.
    static_assert(view_limit < direct_read_threshold);
    // Callers checked offset + n <= limit, so the window always has room for the request.
    const std::uint64_t want = std::min(window_capacity, limit_ - offset);
    // The window only grows, so its storage is reused across refills.
    if (window_.size() < want) window_.resize(want);
    if (progress_ != nullptr) progress_->passed(position_);
    window_start_ = offset;
    const read_result result = file_.read_at(offset, window_.data(), want);
    // window_filled_ is set before the check below, so after a failure the window covers only the
    // bytes actually delivered.
    window_filled_ = result.bytes;
    // A short read near the end of the file is accepted as long as the requested n bytes arrived.
    if (window_filled_ < n) throw_read_failure(failed_to_read_message(), result);
    return window_.data();
}

void bounded_reader::fetch_append(std::uint64_t offset, std::string& out, std::uint64_t n) {
    if (in_memory_) {
        if (n != 0) out.append(reinterpret_cast<const char*>(memory_ + offset), n);
        return;
    }
    // The string grows one 16 MiB piece at a time, filling each piece before the next grows, so a
    // false length fails at the first short read. For n = 40 MiB the pieces are 16, 16 and 8 MiB.
    for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t piece = std::min(n - done, append_piece);
        const std::size_t old_size = out.size();
        out.resize(old_size + piece);
        fetch(offset + done, out.data() + old_size, piece);
        done += piece;
    }
}

metadata_dict read_metadata(bounded_reader& source, std::uint64_t count, std::string_view kind) {
    metadata_dict dict;
    // Arrays of strings or arrays are read element by element; a stack of the arrays still
    // being filled keeps any nesting depth off the call stack.
    struct open_array {
        std::uint32_t element_tag;
        std::uint64_t remaining;
    };
    std::vector<open_array> open_arrays;

    const auto read_value = [&](value_tag tag) {
        // Node tag, element tag, count and payload, all zero until filled.
        metadata_node node{tag, 0, 0, 0};
        if (is_fixed_width(tag)) {
            unsigned char bytes[8] = {};
            // The buffer is zeroed, so narrow values load zero-extended: an INT8 byte 0xFF becomes
            // payload 255.
            source.read(bytes, tag_width(tag));
            node.payload = load_le<std::uint64_t>(bytes);
        } else if (tag == value_tag::STRING) {
            std::string& arena = dict.arena();
            node.payload = arena.size();
            // The string goes straight into the arena; payload is its start offset and count is
            // how much the arena grew.
            source.read_long_string(arena);
            node.count = arena.size() - node.payload;
            require_utf8(std::string_view(arena).substr(node.payload));
        } else {
            node.element_tag = source.read_u32();
            node.count = source.read_u64();
            // An empty array reads nothing and its element tag is never checked.
            if (node.count != 0) {
                if (!is_known_tag(node.element_tag)) throw format_error(source.unknown_value_type_message());
                const auto element = static_cast<value_tag>(node.element_tag);
                if (is_fixed_width(element)) {
                    std::uint64_t total;
                    // A product that overflows cannot fit under any limit, so it is reported as
                    // EOF.
                    if (!checked_mul<std::uint64_t>(node.count, tag_width(element), total)) {
                        throw format_error(source.eof_while_parsing_message());
                    }
                    node.payload = dict.arena_size();
                    source.read_append(dict.arena(), total);
                } else {
                    // Elements of strings or arrays are read later by the loop below, after this
                    // ARRAY node, keeping pre-order.
                    open_arrays.push_back({node.element_tag, node.count});
                }
            }
        }
        dict.append_node(node);
    };

    std::string key;
    for (std::uint64_t i = 0; i < count; ++i) {
        key.clear();
        source.read_long_string(key);
        require_utf8(key);
        // Checked before the value is read, so a duplicate stops the parse at its key.
        if (dict.contains(key)) {
            throw format_error(source.path() + ": duplicate " + std::string(kind) + " key: " + key);
        }
        const std::uint32_t tag = source.read_u32();
        if (!is_known_tag(tag)) throw format_error(source.unknown_value_type_message());
        // Marks where this pair's nodes begin, for commit.
        const std::size_t first_node = dict.node_count();
        read_value(static_cast<value_tag>(tag));
        while (!open_arrays.empty()) {
            open_array& innermost = open_arrays.back();
            if (innermost.remaining == 0) {
                open_arrays.pop_back();
                continue;
            }
            // Decremented before read_value, whose push_back may reallocate and invalidate
            // `innermost`. An ARRAY of two ARRAYs of one STRING each yields nodes A(2), A(1), S,
            // A(1), S.
            --innermost.remaining;
            read_value(static_cast<value_tag>(innermost.element_tag));
        }
        dict.commit(key, first_node);
    }
    return dict;
}

}  // namespace zelkio
