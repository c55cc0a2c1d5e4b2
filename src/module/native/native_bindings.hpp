// Shared declarations of the zelkio._native binding files.
#pragma once

#include <pybind11/pybind11.h>

namespace zelkio::native {

namespace py = pybind11;

void def_errors(py::module_& m);  // the core's failure kinds as Python exceptions
void def_core_info(py::module_& m);
void def_codecs(py::module_& m);
void def_writer(py::module_& m);
void def_tensor_record(py::module_& m);  // TensorRecord, ChunkRecord
void def_tensor_table(py::module_& m);   // parse_zelk_fd and TensorTable
void def_load_tensors(py::module_& m);
void def_kv_writer(py::module_& m);
void def_kv_reader(py::module_& m);  // parse_kv_fd, load_kv_entries
void def_signing(py::module_& m);
void def_replacement(py::module_& m);  // ReplacementFile and the container writer into one
void def_zelk_file(py::module_& m);    // ZelkFile, open_zelk, amend, repair
void def_remote(py::module_& m);       // open_remote, RemoteFile

}  // namespace zelkio::native
