// Conversions between the core's metadata dicts and Python dicts, and the host errors the core
// hands back as data (undecodable text, reserved values of the wrong type). Shared by the
// bindings of both containers.
#pragma once

#include <pybind11/pybind11.h>

#include "format/metadata.hpp"

namespace zelkio::bindings {

namespace py = pybind11;

// A Python dict with one item per entry, in order, values typed as their tags say.
py::dict metadata_to_python(const metadata_dict& metadata);

// The writers' mapping of a Python dict: str, bool, int (UINT32, or UINT64 above 2^32 - 1),
// and lists or tuples of str or of int (UINT32 elements), judged by their first item.
// @throws the host's conversion errors for keys and values that do not convert,
//         "unsupported ZELKKV metadata value type", "ZELKKV metadata array integer exceeds UINT32",
//         "duplicate metadata key: <key>" when a str key and a bytes key name the same text.
metadata_dict metadata_from_python(const py::dict& metadata);

[[noreturn]] void raise_host_error(const invalid_utf8_error& error);
[[noreturn]] void raise_host_error(const metadata_conversion_error& error);

// Runs `call` (with the GIL held) and turns the core's data-carrying errors into the exceptions
// the interpreter itself raises for them.
template <class Call>
decltype(auto) with_host_errors(Call&& call) {
    try {
        return call();
    } catch (const invalid_utf8_error& error) {
        raise_host_error(error);
    } catch (const metadata_conversion_error& error) {
        raise_host_error(error);
    }
}

// As with_host_errors, but a reserved value of the wrong type stays the core's format_error, which
// names the file and the key (the host's conversion error names neither).
template <class Call>
decltype(auto) with_host_decode_errors(Call&& call) {
    try {
        return call();
    } catch (const invalid_utf8_error& error) {
        raise_host_error(error);
    }
}

}  // namespace zelkio::bindings
