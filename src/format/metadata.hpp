// The typed metadata dictionary shared by both container formats: value tags, the in-memory
// form a reader produces and a writer consumes, and the byte encoding.
//
// Values are kept as a flat pre-order list of nodes so that arrays may nest to any depth
// without recursion anywhere (reading, encoding, converting or destroying).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors.hpp"

namespace zelkio {

enum class value_tag : std::uint32_t {
    UINT8 = 0,
    INT8 = 1,
    UINT16 = 2,
    INT16 = 3,
    UINT32 = 4,
    INT32 = 5,
    UINT64 = 6,
    INT64 = 7,
    FLOAT32 = 8,
    FLOAT64 = 9,
    BOOL = 10,
    STRING = 11,
    ARRAY = 12,
};
inline constexpr std::uint32_t value_tag_count = 13;

// Payload bytes of each fixed-width tag; 0 for STRING and ARRAY, whose payloads vary in length.
inline constexpr std::array<std::uint8_t, value_tag_count> value_tag_width = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1, 0, 0};
static_assert(value_tag_width.size() == value_tag_count);

[[nodiscard]] constexpr bool is_known_tag(std::uint32_t tag) { return tag < value_tag_count; }
[[nodiscard]] constexpr std::uint32_t tag_width(value_tag tag) {
    return value_tag_width[static_cast<std::uint32_t>(tag)];
}
[[nodiscard]] constexpr bool is_fixed_width(value_tag tag) { return tag_width(tag) != 0; }

// One value, or one element of an array. An ARRAY node of STRING or ARRAY elements is followed
// by its elements' nodes in order; an ARRAY of fixed-width elements keeps their payloads,
// back to back as in the file, in the dict's byte arena.
struct metadata_node {
    value_tag tag = value_tag::UINT8;
    std::uint32_t element_tag = 0;  // ARRAY: tag of its elements; any value when count is 0
    std::uint64_t count = 0;        // ARRAY: number of elements; STRING: byte length
    std::uint64_t payload = 0;      // fixed-width scalar: its bits, zero-extended; STRING and
                                    // fixed-width ARRAY: offset of their bytes in the arena
};

struct metadata_entry {
    std::string key;
    std::size_t first_node = 0;  // the value is nodes [first_node, end_node)
    std::size_t end_node = 0;
};

// An ordered dictionary of decoded metadata values. Keys are unique and keep insertion order;
// replacing a key's value keeps its place.
class metadata_dict {
public:
    [[nodiscard]] const std::vector<metadata_entry>& entries() const { return entries_; }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] const metadata_entry* find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

    [[nodiscard]] const metadata_node& node(std::size_t index) const { return nodes_[index]; }
    [[nodiscard]] std::string_view arena_bytes(std::uint64_t offset, std::uint64_t length) const {
        return std::string_view(arena_).substr(offset, length);
    }
    // The text of a STRING node.
    [[nodiscard]] std::string_view text(const metadata_node& node) const {
        return arena_bytes(node.payload, node.count);
    }

    // The value as an unsigned 64-bit integer, as the host's integer conversion would give it:
    // any integer tag holding a non-negative value, or a BOOL. nullopt for anything else.
    [[nodiscard]] std::optional<std::uint64_t> as_u64(const metadata_entry& entry) const;
    // The value of a STRING, nullopt for any other tag.
    [[nodiscard]] std::optional<std::string_view> as_text(const metadata_entry& entry) const;

    // Building: nodes and arena bytes are appended, then committed under a key.
    [[nodiscard]] std::size_t node_count() const { return nodes_.size(); }
    void append_node(const metadata_node& node) { nodes_.push_back(node); }
    [[nodiscard]] std::uint64_t arena_size() const { return arena_.size(); }
    std::string& arena() { return arena_; }
    // Appends a STRING node holding `text`.
    void append_string(std::string_view text);
    // Commits nodes [first_node, node_count()) as the value of `key`: a new key goes last,
    // an existing one keeps its place.
    void commit(std::string key, std::size_t first_node);
    // Sets `key` to a copy of `entry`'s value from `other`, placed as commit() places it.
    void assign_from(const metadata_dict& other, const metadata_entry& entry);

private:
    std::vector<metadata_entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<metadata_node> nodes_;
    std::string arena_;
};

// A key or string value that is not UTF-8. It carries the undecodable bytes so that a Python
// binding can raise the interpreter's own decoding error for them.
class invalid_utf8_error : public std::runtime_error {
public:
    explicit invalid_utf8_error(std::string bytes)
        : std::runtime_error("invalid UTF-8 in container text"), bytes_(std::move(bytes)) {}
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// A reserved metadata value whose type does not convert to what the parser needs: a format_error
// "<path>: metadata value of <key> has the wrong type (not <an unsigned integer | text>)". It
// carries the value so that a Python binding can raise the interpreter's own conversion error for it.
class metadata_conversion_error : public format_error {
public:
    enum class target { unsigned_integer, text };
    metadata_conversion_error(const metadata_dict& source, const metadata_entry& entry, target wanted,
                              std::string_view path);
    [[nodiscard]] const metadata_dict& value() const { return value_; }  // one entry
    [[nodiscard]] target wanted() const { return wanted_; }

private:
    metadata_dict value_;
    target wanted_;
};

// Whether two values are the same in type and value: the same tags all the way down (an int
// of one width is not one of another, a BOOL is not an int) and the same decoded values.
[[nodiscard]] bool same_value(const metadata_dict& a, const metadata_entry& a_entry, const metadata_dict& b,
                              const metadata_entry& b_entry);

// Throws invalid_utf8_error unless `bytes` is well-formed UTF-8.
void require_utf8(std::string_view bytes);

// Appends one encoded pair per entry, in order: key as a long string, the value's tag, then
// its payload. The caller writes the pair count in front.
void encode_metadata(const metadata_dict& metadata, std::string& out);

// Messages of the metadata encoder, which both containers' writers share.
std::string unsupported_metadata_value_message();        // a value of a type that is never written
std::string metadata_array_integer_too_large_message();  // an int list item above 2^32 - 1

}  // namespace zelkio
