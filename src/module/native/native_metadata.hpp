// The metadata conversion of zelkio._native: every value type a ZELK reader returns can be
// written back, so a file's metadata survives a load and save unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include "format/metadata.hpp"

namespace zelkio::native {

namespace py = pybind11;

// A metadata dict from a Python dict, in its order: str (STRING), bool (BOOL), int (UINT32 or
// UINT64 when non-negative, INT32 or INT64 when negative), float (FLOAT64), and lists or tuples
// of one kind of those (ints take the narrowest of those four types that holds every item;
// all-bool lists are BOOL arrays; an empty list is an empty STRING array), nested to any
// depth up to 64 levels.
// @throws TypeError or ValueError (through pybind11) naming the key: "ZELK metadata key
//         '<key>': ..." for a key that is not str, a value of another type, a list mixing kinds,
//         an int out of the 64-bit ranges, or nesting deeper than 64.
metadata_dict metadata_from_python(const py::dict& metadata);

}  // namespace zelkio::native
