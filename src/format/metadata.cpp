/*
 * Implements the dictionary's lookups, conversions and building, plus value comparison, the
 * conversion error, the UTF-8 check and encoding. Each entry's value is a run of pre-order nodes.
 * String bytes and fixed-width array bytes sit in one shared arena, referenced by offset. Two
 * helpers say which nodes own arena bytes and how many, and copying, comparing and encoding use
 * them to reach those bytes. commit is the one place where entries and index slots are created or
 * replaced.
 */
#include "format/metadata.hpp"

#include "common/little_endian.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace zelkio {

namespace {

// The payload of a fixed-width ARRAY node takes count * width arena bytes.
bool holds_arena_elements(const metadata_node& node) {
    // An empty array owns no bytes whatever its element tag; the known-tag test keeps tag_width's
    // index in range.
    return node.tag == value_tag::ARRAY && node.count != 0 && is_known_tag(node.element_tag) &&
           is_fixed_width(static_cast<value_tag>(node.element_tag));
}

std::uint64_t arena_length(const metadata_node& node) {
    if (node.tag == value_tag::STRING) return node.count;
    // An ARRAY of three UINT16 owns 6 bytes; arrays of strings or arrays own none, as their bytes
    // belong to their element nodes.
    if (holds_arena_elements(node)) return node.count * tag_width(static_cast<value_tag>(node.element_tag));
    return 0;
}

}  // namespace

const metadata_entry* metadata_dict::find(std::string_view key) const {
    // The map is keyed by std::string, so each lookup builds a copy of the key.
    const auto it = index_.find(std::string(key));
    // The pointer is into entries_, which commit may reallocate.
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::uint64_t> metadata_dict::as_u64(const metadata_entry& entry) const {
    // Only the value's own first node is looked at.
    const metadata_node& value = nodes_[entry.first_node];
    const std::uint64_t bits = value.payload;
    switch (value.tag) {
        case value_tag::UINT8:
        case value_tag::UINT16:
        case value_tag::UINT32:
        case value_tag::UINT64:
            return bits;
        case value_tag::INT8:
            // The payload holds zero-extended bits, and the narrow signed cast restores the sign:
            // 0xFF is -1 and gives nullopt, 0x7F gives 127.
            return std::int8_t(bits) < 0 ? std::nullopt : std::optional(bits);
        case value_tag::INT16:
            return std::int16_t(bits) < 0 ? std::nullopt : std::optional(bits);
        case value_tag::INT32:
            return std::int32_t(bits) < 0 ? std::nullopt : std::optional(bits);
        case value_tag::INT64:
            return std::int64_t(bits) < 0 ? std::nullopt : std::optional(bits);
        case value_tag::BOOL:
            // Any nonzero BOOL payload gives 1.
            return std::uint64_t{bits != 0};
        default:
            return std::nullopt;
    }
}

std::optional<std::string_view> metadata_dict::as_text(const metadata_entry& entry) const {
    const metadata_node& value = nodes_[entry.first_node];
    if (value.tag != value_tag::STRING) return std::nullopt;
    return text(value);
}

void metadata_dict::append_string(std::string_view text) {
    // The offset is taken before appending, so it points at the text's first byte.
    nodes_.push_back({value_tag::STRING, 0, text.size(), arena_.size()});
    arena_.append(text);
}

void metadata_dict::commit(std::string key, std::size_t first_node) {
    // try_emplace leaves the index untouched when the key exists; the key is copied there, since
    // it is moved into the entry below.
    const auto [it, added] = index_.try_emplace(key, entries_.size());
    if (added) {
        entries_.push_back({std::move(key), first_node, nodes_.size()});
    } else {
        // A replaced value keeps the entry's place; the earlier nodes stay in nodes_, but no entry
        // points to them.
        entries_[it->second].first_node = first_node;
        entries_[it->second].end_node = nodes_.size();
    }
}

void metadata_dict::assign_from(const metadata_dict& other, const metadata_entry& entry) {
    const std::size_t first = nodes_.size();
    for (std::size_t i = entry.first_node; i < entry.end_node; ++i) {
        metadata_node node = other.nodes_[i];
        // Arena bytes are copied and the payload is rebased onto this dict's arena; other payloads
        // are values, not offsets, and copy as they are.
        if (node.tag == value_tag::STRING || holds_arena_elements(node)) {
            const std::uint64_t offset = arena_.size();
            arena_.append(other.arena_, node.payload, arena_length(node));
            node.payload = offset;
        }
        nodes_.push_back(node);
    }
    commit(entry.key, first);
}

bool same_value(const metadata_dict& a, const metadata_entry& a_entry, const metadata_dict& b,
                const metadata_entry& b_entry) {
    // Different node counts mean a different shape.
    if (a_entry.end_node - a_entry.first_node != b_entry.end_node - b_entry.first_node) return false;
    for (std::size_t i = 0; i < a_entry.end_node - a_entry.first_node; ++i) {
        const metadata_node& x = a.node(a_entry.first_node + i);
        const metadata_node& y = b.node(b_entry.first_node + i);
        if (x.tag != y.tag || x.count != y.count) return false;
        // An empty array's element tag can hold any value, so it is compared only when there are
        // elements.
        if (x.tag == value_tag::ARRAY && x.count != 0 && x.element_tag != y.element_tag) return false;
        if (x.tag == value_tag::BOOL) {
            // BOOL compares by truth: payloads 1 and 2 are equal.
            if ((x.payload != 0) != (y.payload != 0)) return false;
        } else if (x.tag == value_tag::STRING || holds_arena_elements(x)) {
            // Bytes are compared, not offsets, which differ between dicts.
            if (a.arena_bytes(x.payload, arena_length(x)) != b.arena_bytes(y.payload, arena_length(y))) return false;
        } else if (x.tag != value_tag::ARRAY && x.payload != y.payload) {
            return false;
        }
    }
    return true;
}

metadata_conversion_error::metadata_conversion_error(const metadata_dict& source, const metadata_entry& entry,
                                                     target wanted, std::string_view path)
    : format_error(concat(path, ": metadata value of ", entry.key, " has the wrong type (not ",
                          wanted == target::unsigned_integer ? "an unsigned integer" : "text", ")")),
      wanted_(wanted) {
    // Copies just this entry, so the error does not depend on the source dict.
    value_.assign_from(source, entry);
}

void require_utf8(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) throw invalid_utf8_error(std::string(bytes));
}

void encode_metadata(const metadata_dict& metadata, std::string& out) {
    for (const metadata_entry& entry : metadata.entries()) {
        append_le<std::uint64_t>(out, entry.key.size());
        out.append(entry.key);
        // Only the pair's first node has its tag written.
        append_le<std::uint32_t>(out, static_cast<std::uint32_t>(metadata.node(entry.first_node).tag));
        // Nodes are in file order: only a pair's own value carries a tag, array elements do not.
        for (std::size_t i = entry.first_node; i < entry.end_node; ++i) {
            const metadata_node& node = metadata.node(i);
            switch (node.tag) {
                case value_tag::STRING:
                    append_le<std::uint64_t>(out, node.count);
                    out.append(metadata.text(node));
                    break;
                case value_tag::ARRAY:
                    // Element tag, count, then the fixed-width element bytes; for string or array
                    // elements arena_length is 0, and the elements follow as later, untagged
                    // nodes.
                    append_le<std::uint32_t>(out, node.element_tag);
                    append_le<std::uint64_t>(out, node.count);
                    out.append(metadata.arena_bytes(node.payload, arena_length(node)));
                    break;
                default: {
                    char bytes[8];
                    store_le<std::uint64_t>(bytes, node.payload);
                    // Writes the low tag_width bytes of the payload, undoing the reader's
                    // zero-extension.
                    out.append(bytes, tag_width(node.tag));
                }
            }
        }
    }
}

std::string unsupported_metadata_value_message() { return "unsupported ZELKKV metadata value type"; }

std::string metadata_array_integer_too_large_message() { return "ZELKKV metadata array integer exceeds UINT32"; }

}  // namespace zelkio
