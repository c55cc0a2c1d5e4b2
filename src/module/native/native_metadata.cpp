/*
 * Turns a Python dict into a metadata_dict. Each key must be a str with a UTF-8 form. A converter
 * then appends its value as nodes, plus packed bytes in the dict's arena for numeric lists, and
 * commit binds the key to the first node appended for it. A bool, int or float becomes one node
 * carrying its bits. A list becomes an ARRAY node giving element tag and count, followed by the
 * nodes of its strings or nested lists, or pointing at its elements packed little-endian in the
 * arena. Ints take the narrowest tag that holds them, and every conversion error names its key.
 */
#include "module/native/native_metadata.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/little_endian.hpp"
#include "common/text.hpp"
#include "module/native/native_bindings.hpp"

namespace zelkio::native {
namespace {

// A top-level list is at depth 0, so 64 nested levels are stored and a list at depth 64 fails;
// this also bounds the recursion of converter::list.
constexpr int max_depth = 64;

// What one Python value is, for choosing its tag.
enum class kind { text, boolean, integer, real, list, other };

// Bool is tested before int because Python's bool is an int subclass that PyLong_Check accepts.
// Tuples are stored as lists, and subclasses of these types pass as their base.
kind kind_of(PyObject* value) {
    if (PyUnicode_Check(value)) return kind::text;
    if (PyBool_Check(value)) return kind::boolean;
    if (PyLong_Check(value)) return kind::integer;
    if (PyFloat_Check(value)) return kind::real;
    if (PyList_Check(value) || PyTuple_Check(value)) return kind::list;
    return kind::other;
}

const char* kind_name(kind k) {
    switch (k) {
        case kind::text:
            return "str";
        case kind::boolean:
            return "bool";
        case kind::integer:
            return "int";
        case kind::real:
            return "float";
        case kind::list:
            return "list";
        default:
            return "other";
    }
}

// A str's UTF-8 bytes; none for one that holds a lone surrogate (from os.fsdecode of a foreign
// name, say), which has no UTF-8 form.
std::optional<std::string> utf8_of(const py::handle& text) {
    // Only an encoding failure becomes none; any other error, such as lack of memory, propagates.
    // The bytes are copied because the returned pointer belongs to the str object.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// An int as the bits of the narrowest of UINT32, UINT64, INT32, INT64 that holds it.
struct integer {
    value_tag tag;
    // Negative values keep their sign-extended 64-bit two's complement: -1 has bits
    // 0xFFFFFFFFFFFFFFFF with tag INT32, and a later cast to 32 bits leaves 0xFFFFFFFF, still -1.
    std::uint64_t bits;
};

class converter {
public:
    // `out` must outlive the converter; the key serves only error messages.
    converter(metadata_dict& out, std::string key) : out_(out), key_(std::move(key)) {}

    void value(const py::handle& value, int depth) {
        switch (kind_of(value.ptr())) {
            case kind::text:
                out_.append_string(text(value));
                break;
            case kind::boolean:
                // The last node field holds a scalar's bits, or for an ARRAY its arena offset or
                // 0. True is recognised by identity, as bools are singletons.
                out_.append_node({value_tag::BOOL, 0, 0, value.ptr() == Py_True ? 1u : 0u});
                break;
            case kind::integer: {
                const integer number = to_integer(value);
                out_.append_node({number.tag, 0, 0, number.bits});
                break;
            }
            case kind::real:
                // The double's bit pattern is kept as is, so -0.0 and NaN payloads survive.
                out_.append_node(
                    {value_tag::FLOAT64, 0, 0, std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(value.ptr()))});
                break;
            case kind::list:
                list(py::reinterpret_borrow<py::sequence>(value), depth);
                break;
            default:
                fail<py::type_error>(concat("values of type ", Py_TYPE(value.ptr())->tp_name, " cannot be stored"));
        }
    }

private:
    void list(const py::sequence& items, int depth) {
        if (depth >= max_depth) fail<py::value_error>("lists nest deeper than 64 levels");
        const auto count = static_cast<std::uint64_t>(py::len(items));
        // An empty list is taken as a list of str, giving an empty STRING array.
        const kind first = count == 0 ? kind::text : kind_of(items[0].ptr());
        bool all_bool = true;
        // All items are checked before any node of this list is written. A nested list fails only
        // after its parents' nodes are out, but the exception abandons the whole dict.
        for (const auto item : items) {
            const kind k = kind_of(item.ptr());
            all_bool = all_bool && k == kind::boolean;
            // A bool counts as an int among ints.
            const bool same = k == first || (k == kind::boolean && first == kind::integer) ||
                              (k == kind::integer && first == kind::boolean);
            if (!same) fail<py::type_error>(concat("a list mixes ", kind_name(first), " and ", kind_name(k), " items"));
            // When the first item itself is of another type, `same` holds for it, so this test is
            // what rejects it.
            if (k == kind::other) {
                fail<py::type_error>(concat("list items of type ", Py_TYPE(item.ptr())->tp_name, " cannot be stored"));
            }
        }
        switch (first) {
            case kind::text:
                out_.append_node({value_tag::ARRAY, static_cast<std::uint32_t>(value_tag::STRING), count, 0});
                for (const auto item : items) out_.append_string(text(item));
                break;
            case kind::real:
                out_.append_node(
                    {value_tag::ARRAY, static_cast<std::uint32_t>(value_tag::FLOAT64), count, out_.arena_size()});
                for (const auto item : items) {
                    append_le<std::uint64_t>(out_.arena(), std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(item.ptr())));
                }
                break;
            case kind::list:
                out_.append_node({value_tag::ARRAY, static_cast<std::uint32_t>(value_tag::ARRAY), count, 0});
                // Each inner list is checked on its own, so [[1], ['a']] is stored, each inner
                // list with its own element type.
                for (const auto item : items) list(py::reinterpret_borrow<py::sequence>(item), depth + 1);
                break;
            default:
                integer_list(items, count, all_bool);
        }
    }

    // Ints (and bools among them) in the narrowest element type that holds all; BOOL when all are bools.
    void integer_list(const py::sequence& items, std::uint64_t count, bool all_bool) {
        // For example, [1, -2, 3000000000] has a negative item and one above 2^31 - 1, so it
        // becomes INT64; [True, 2] is UINT32 with True as 1; [2**40] is UINT64; [-1, 2**63] fails,
        // as no type holds both.
        value_tag element = value_tag::UINT32;
        if (all_bool) {
            element = value_tag::BOOL;
        } else {
            bool negative = false, wide = false;
            for (const auto item : items) {
                const integer number = to_integer(item);
                negative = negative || number.tag == value_tag::INT32 || number.tag == value_tag::INT64;
                wide = wide || number.tag == value_tag::UINT64 || number.tag == value_tag::INT64 ||
                       (number.tag == value_tag::UINT32 && number.bits > 0x7FFFFFFFu);
            }
            if (negative) {
                element = wide ? value_tag::INT64 : value_tag::INT32;
                for (const auto item : items) {
                    const integer number = to_integer(item);
                    if (number.tag == value_tag::UINT64 && number.bits > std::uint64_t{INT64_MAX}) {
                        fail<py::value_error>("a list mixes negative ints and ints above 2^63 - 1");
                    }
                }
            } else {
                bool above_u32 = false;
                for (const auto item : items) above_u32 = above_u32 || to_integer(item).tag == value_tag::UINT64;
                element = above_u32 ? value_tag::UINT64 : value_tag::UINT32;
            }
        }
        // Written only once the element type is settled, with arena_size() as the first element's
        // offset; each element then takes tag_width(element) bytes, little-endian.
        out_.append_node({value_tag::ARRAY, static_cast<std::uint32_t>(element), count, out_.arena_size()});
        for (const auto item : items) {
            // Bools are mapped by identity; ints reuse the bits to_integer gives, truncated to the
            // element width.
            const std::uint64_t bits = item.ptr() == Py_True ? 1 : item.ptr() == Py_False ? 0 : to_integer(item).bits;
            switch (tag_width(element)) {
                case 1:
                    out_.arena().push_back(static_cast<char>(bits));
                    break;
                case 4:
                    append_le<std::uint32_t>(out_.arena(), static_cast<std::uint32_t>(bits));
                    break;
                default:
                    append_le<std::uint64_t>(out_.arena(), bits);
            }
        }
    }

    integer to_integer(const py::handle& value) {
        int overflow = 0;
        // Outside the long long range this returns -1 with `overflow` set to +1 or -1 and raises
        // nothing. A -1 with no overflow and a pending error is a real failure.
        const long long signed_value = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && signed_value == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A negative value in range is INT32 down to -2^31 and INT64 below that. Non-negative
        // values, and those above the long long range, go on to the unsigned path.
        if (overflow == 0 && signed_value < 0) {
            const bool narrow = signed_value >= std::numeric_limits<std::int32_t>::min();
            return {narrow ? value_tag::INT32 : value_tag::INT64, static_cast<std::uint64_t>(signed_value)};
        }
        if (overflow < 0) fail<py::value_error>("ints below -2^63 cannot be stored");
        // 2^64 - 1 itself returns all ones without error and is stored as UINT64; a larger int
        // raises OverflowError, replaced here by a message naming the key. Non-negative values are
        // never tagged signed: 5 is UINT32, 2^32 is UINT64.
        const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value.ptr());
        if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            fail<py::value_error>("ints above 2^64 - 1 cannot be stored");
        }
        return {unsigned_value > 0xFFFFFFFFull ? value_tag::UINT64 : value_tag::UINT32, unsigned_value};
    }

    std::string text(const py::handle& value) {
        std::optional<std::string> utf8 = utf8_of(value);
        if (!utf8) fail<py::value_error>("a str value is not valid UTF-8 text");
        return std::move(*utf8);
    }

    // Every conversion error goes through here so its message carries the key; [[noreturn]] lets
    // callers rely on it not returning.
    template <class Error>
    [[noreturn]] void fail(const std::string& what) {
        throw Error(concat("ZELK metadata key '", key_, "': ", what));
    }

    metadata_dict& out_;
    std::string key_;
};

}  // namespace

metadata_dict metadata_from_python(const py::dict& metadata) {
    metadata_dict out;
    for (const auto [key, value] : metadata) {
        if (!PyUnicode_Check(key.ptr())) {
            throw py::type_error(concat("ZELK metadata keys must be str, not ", Py_TYPE(key.ptr())->tp_name));
        }
        std::optional<std::string> utf8 = utf8_of(key);
        if (!utf8) {
            // A key with no UTF-8 form is shown with backslash escapes so the message itself can
            // be encoded; py::bytes takes ownership of the new reference.
            PyObject* escaped = PyUnicode_AsEncodedString(key.ptr(), "utf-8", "backslashreplace");
            if (escaped == nullptr) throw py::error_already_set();
            const std::string shown = py::reinterpret_steal<py::bytes>(escaped);
            throw py::value_error(concat("ZELK metadata key '", shown, "' is not valid UTF-8 text"));
        }
        std::string name = std::move(*utf8);
        // This is the index of the first node that the key's value appends, and commit binds the
        // name to it. Keys are taken in the dict's insertion order.
        const std::size_t first = out.node_count();
        converter(out, name).value(value, 0);
        out.commit(std::move(name), first);
    }
    return out;
}

}  // namespace zelkio::native
