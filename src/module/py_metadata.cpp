#include "module/py_metadata.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/little_endian.hpp"

namespace zelkio::bindings {

namespace {

py::object steal_or_throw(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// A fixed-width value from its little-endian bits (zero-extended to 64).
PyObject* scalar_to_python(value_tag tag, std::uint64_t bits) {
    switch (tag) {
        case value_tag::INT8:
            return PyLong_FromLongLong(std::int8_t(bits));
        case value_tag::INT16:
            return PyLong_FromLongLong(std::int16_t(bits));
        case value_tag::INT32:
            return PyLong_FromLongLong(std::int32_t(bits));
        case value_tag::INT64:
            return PyLong_FromLongLong(std::int64_t(bits));
        case value_tag::FLOAT32:
            return PyFloat_FromDouble(std::bit_cast<float>(std::uint32_t(bits)));
        case value_tag::FLOAT64:
            return PyFloat_FromDouble(std::bit_cast<double>(bits));
        case value_tag::BOOL:
            return Py_NewRef(bits != 0 ? Py_True : Py_False);
        default:
            return PyLong_FromUnsignedLongLong(bits);
    }
}

// A list of `count` fixed-width elements stored back to back.
PyObject* fixed_array_to_python(value_tag element, std::string_view bytes, std::uint64_t count) {
    py::object list = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(count)));
    const std::uint32_t width = tag_width(element);
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char raw[8] = {};
        std::memcpy(raw, bytes.data() + i * width, width);
        PyObject* item = scalar_to_python(element, load_le<std::uint64_t>(raw));
        if (item == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release().ptr();
}

// The Python object of one node; arrays of strings or arrays come back empty-slotted.
py::object node_to_python(const metadata_dict& metadata, const metadata_node& node) {
    switch (node.tag) {
        case value_tag::STRING: {
            const std::string_view text = metadata.text(node);
            return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        }
        case value_tag::ARRAY: {
            if (node.count != 0 && is_fixed_width(static_cast<value_tag>(node.element_tag))) {
                const auto element = static_cast<value_tag>(node.element_tag);
                return steal_or_throw(fixed_array_to_python(
                    element, metadata.arena_bytes(node.payload, node.count * tag_width(element)), node.count));
            }
            return steal_or_throw(PyList_New(static_cast<Py_ssize_t>(node.count)));
        }
        default:
            return steal_or_throw(scalar_to_python(node.tag, node.payload));
    }
}

bool has_element_nodes(const metadata_node& node) {
    return node.tag == value_tag::ARRAY && node.count != 0 && !is_fixed_width(static_cast<value_tag>(node.element_tag));
}

// Nodes [first, end) in pre-order back into one nested value, without recursion.
py::object value_to_python(const metadata_dict& metadata, std::size_t first, std::size_t end) {
    struct open_list {
        PyObject* list;
        Py_ssize_t filled;
    };
    std::vector<open_list> open_lists;
    py::object root = node_to_python(metadata, metadata.node(first));
    if (has_element_nodes(metadata.node(first))) open_lists.push_back({root.ptr(), 0});
    for (std::size_t i = first + 1; i < end; ++i) {
        const metadata_node& node = metadata.node(i);
        py::object item = node_to_python(metadata, node);
        open_list& parent = open_lists.back();
        PyObject* raw = item.release().ptr();
        PyList_SET_ITEM(parent.list, parent.filled++, raw);
        if (has_element_nodes(node)) open_lists.push_back({raw, 0});
        while (!open_lists.empty() && open_lists.back().filled == PyList_GET_SIZE(open_lists.back().list)) {
            open_lists.pop_back();
        }
    }
    return root;
}

std::uint64_t to_u32_element(const py::handle& item) {
    const auto value = py::cast<std::uint64_t>(item);
    if (value > 0xFFFFFFFFu) throw std::runtime_error(metadata_array_integer_too_large_message());
    return value;
}

}  // namespace

py::dict metadata_to_python(const metadata_dict& metadata) {
    py::dict out;
    for (const metadata_entry& entry : metadata.entries()) {
        out[py::str(entry.key)] = value_to_python(metadata, entry.first_node, entry.end_node);
    }
    return out;
}

metadata_dict metadata_from_python(const py::dict& metadata) {
    metadata_dict out;
    for (const auto [key_object, value] : metadata) {
        auto key = py::cast<std::string>(key_object);
        if (out.contains(key)) throw std::runtime_error("duplicate metadata key: " + key);
        const std::size_t first = out.node_count();
        if (PyUnicode_Check(value.ptr())) {
            out.append_string(py::cast<std::string>(value));
        } else if (PyBool_Check(value.ptr())) {
            out.append_node({value_tag::BOOL, 0, 0, value.ptr() == Py_True ? 1u : 0u});
        } else if (PyLong_Check(value.ptr())) {
            const auto number = py::cast<std::uint64_t>(value);
            out.append_node({number > 0xFFFFFFFFu ? value_tag::UINT64 : value_tag::UINT32, 0, 0, number});
        } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            const auto items = py::reinterpret_borrow<py::sequence>(value);
            const auto count = static_cast<std::uint64_t>(py::len(items));
            if (count == 0 || PyUnicode_Check(items[0].ptr())) {
                out.append_node({value_tag::ARRAY, static_cast<std::uint32_t>(value_tag::STRING), count, 0});
                for (const auto item : items) out.append_string(py::cast<std::string>(item));
            } else if (PyLong_Check(items[0].ptr())) {
                out.append_node(
                    {value_tag::ARRAY, static_cast<std::uint32_t>(value_tag::UINT32), count, out.arena_size()});
                for (const auto item : items) append_le<std::uint32_t>(out.arena(), to_u32_element(item));
            } else {
                throw std::runtime_error(unsupported_metadata_value_message());
            }
        } else {
            throw std::runtime_error(unsupported_metadata_value_message());
        }
        out.commit(std::move(key), first);
    }
    return out;
}

void raise_host_error(const invalid_utf8_error& error) {
    const std::string& bytes = error.bytes();
    // The strict decoder fails on these bytes and leaves its own exception set.
    steal_or_throw(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    throw std::runtime_error(error.what());
}

void raise_host_error(const metadata_conversion_error& error) {
    const metadata_dict& holder = error.value();
    const metadata_entry& entry = holder.entries().front();
    const py::object value = value_to_python(holder, entry.first_node, entry.end_node);
    // The host's conversion refuses this value and raises its own error.
    if (error.wanted() == metadata_conversion_error::target::unsigned_integer) {
        (void)py::cast<std::uint64_t>(value);
    } else {
        (void)py::cast<std::string>(value);
    }
    throw std::runtime_error(error.what());
}

}  // namespace zelkio::bindings
