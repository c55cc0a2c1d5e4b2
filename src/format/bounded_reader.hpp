// The one bounded reader every container parser reads through: a file descriptor or a block of
// memory, a limit no read crosses, a cursor, and the path and label its messages name.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/little_endian.hpp"
#include "format/metadata.hpp"

namespace zelkio {

// Labels of the sources in use, and the kinds their metadata runs are reported as.
namespace source_label {
inline constexpr std::string_view zelk = "ZELK metadata";
inline constexpr std::string_view footer_overlay = "ZELK footer overlay";
inline constexpr std::string_view zelkkv = "ZELKKV";
}  // namespace source_label
namespace metadata_kind {
inline constexpr std::string_view zelk = "metadata";
inline constexpr std::string_view footer_overlay = "footer overlay metadata";
inline constexpr std::string_view zelkkv = "ZELKKV metadata";
}  // namespace metadata_kind

// Hears how far a reader's cursor has come, each time the reader goes to its descriptor for more
// bytes: work on the bytes the reader has passed (which lie before wherever its parse ends) can
// keep pace with the parse instead of starting after it.
class read_progress {
public:
    // The reader's cursor is at `position`, never lower than at the call before.
    virtual void passed(std::uint64_t position) = 0;

protected:
    ~read_progress() = default;
};

class bounded_reader {
public:
    // Reads from an open descriptor with positional reads (its file position never moves),
    // through a small window so that field-sized reads cost no system call each.
    bounded_reader(int fd, std::uint64_t limit, std::string path, std::string label);
    // The same through `file` (a view of it is kept), which may be remote.
    bounded_reader(const random_access_file& file, std::uint64_t limit, std::string path, std::string label);
    // Reads from `limit` bytes of memory at `data`, which must stay valid while reading.
    bounded_reader(const void* data, std::uint64_t limit, std::string path, std::string label);

    [[nodiscard]] std::uint64_t limit() const { return limit_; }
    void set_limit(std::uint64_t limit) { limit_ = limit; }
    [[nodiscard]] std::uint64_t position() const { return position_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& label() const { return label_; }
    // From now on `progress` hears of the cursor at each read from the descriptor (none for a
    // reader of memory); null for no one. It must outlive those reads.
    void report_progress_to(read_progress* progress) { progress_ = progress; }

    // Sequential read of n bytes at the cursor, which then advances by n.
    // @throws "<path>: unexpected EOF while parsing <label>" when the bytes cross the limit,
    //         "<path>: failed to read <label>" when the descriptor cannot deliver them.
    void read(void* out, std::uint64_t n) {
        require_sequential(n);
        fetch(position_, out, n);
        position_ += n;
    }
    // Sequential read of n bytes appended to `out`. Storage grows only as bytes arrive, so a
    // length that lies about the file costs no more memory than the file holds.
    void read_append(std::string& out, std::uint64_t n) {
        require_sequential(n);
        fetch_append(position_, out, n);
        position_ += n;
    }
    // Read of n bytes at an explicit offset; the cursor does not move.
    // @throws "<path>: unexpected EOF while reading <label>" when the bytes cross the limit,
    //         "<path>: failed to read <label>" when the descriptor cannot deliver them.
    void read_at(std::uint64_t offset, void* out, std::uint64_t n);
    void read_append_at(std::uint64_t offset, std::string& out, std::uint64_t n);

    // Field reads, in line: directories of many records read a few fields each.
    std::uint32_t read_u32() { return load_le<std::uint32_t>(take(4)); }
    std::uint64_t read_u64() { return load_le<std::uint64_t>(take(8)); }
    // A u64 length, then that many bytes, appended to `out`.
    void read_long_string(std::string& out) { read_append(out, read_u64()); }
    // A u32 length, then that many bytes, into `out` (its old text replaced).
    void read_compact_string(std::string& out) {
        const std::uint32_t length = read_u32();
        if (length <= view_limit) {
            out.assign(reinterpret_cast<const char*>(take(length)), length);
            return;
        }
        out.clear();
        read_append(out, length);
    }
    std::string read_compact_string() {
        std::string text;
        read_compact_string(text);
        return text;
    }

    // Sequential read of n <= view_limit bytes, handed out where the reader holds them (its window
    // or its memory) instead of copied: valid until the next read. The cursor advances by n.
    static constexpr std::uint64_t view_limit = 16 * 1024;
    const unsigned char* take(std::uint64_t n) {
        require_sequential(n);
        const unsigned char* at = nullptr;
        if (in_memory_) {
            at = memory_ + position_;
        } else if (n == 0) {
            at = window_.data();  // nothing to read
        } else if (position_ >= window_start_ && n <= window_filled_ &&
                   position_ - window_start_ <= window_filled_ - n) {
            at = window_.data() + (position_ - window_start_);
        } else {
            at = refill_window(position_, n);
        }
        position_ += n;
        return at;
    }

    // Message texts of this source, for checks its callers make.
    [[nodiscard]] std::string eof_while_parsing_message() const;
    [[nodiscard]] std::string eof_while_reading_message() const;
    [[nodiscard]] std::string failed_to_read_message() const;
    [[nodiscard]] std::string unknown_value_type_message() const;

private:
    void require_sequential(std::uint64_t n) const {
        if (n > limit_ || position_ > limit_ - n) throw_eof_while_parsing();
    }
    void fetch(std::uint64_t offset, void* out, std::uint64_t n) {
        if (in_memory_) {
            if (n != 0) std::memcpy(out, memory_ + offset, n);
        } else if (offset >= window_start_ && n <= window_filled_ && offset - window_start_ <= window_filled_ - n) {
            std::memcpy(out, window_.data() + (offset - window_start_), n);
        } else {
            fetch_from_descriptor(offset, out, n);
        }
    }
    void fetch_append(std::uint64_t offset, std::string& out, std::uint64_t n);
    void fetch_from_descriptor(std::uint64_t offset, void* out, std::uint64_t n);
    // Reads the window from `offset` on; its first n bytes (at most a window) must arrive.
    const unsigned char* refill_window(std::uint64_t offset, std::uint64_t n);
    [[noreturn]] void throw_eof_while_parsing() const;

    bool in_memory_;
    const unsigned char* memory_ = nullptr;
    random_access_file file_;  // unused (and empty) when in memory
    std::uint64_t limit_;
    std::uint64_t position_ = 0;
    std::string path_;
    std::string label_;
    // Descriptor bytes [window_start_, window_start_ + window_filled_), read ahead in one call.
    std::vector<unsigned char> window_;
    std::uint64_t window_start_ = 0;
    std::uint64_t window_filled_ = 0;
    read_progress* progress_ = nullptr;
};

// Reads `count` encoded pairs at the source's cursor into a new dict, in file order.
// @throws the source's read messages; invalid_utf8_error for a key or string value that is not
//         UTF-8, at the moment it is read; "<path>: duplicate <kind> key: <key>";
//         "<path>: unknown <label> value type" for a tag above 12 (as a pair's tag, or as the
//         element tag of an array with at least one element).
metadata_dict read_metadata(bounded_reader& source, std::uint64_t count, std::string_view kind);

}  // namespace zelkio
