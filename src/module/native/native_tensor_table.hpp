// TensorTable: the tensor directory of one ZELK parse, kept as the parser's records instead of
// one Python object per tensor. Readers look tensors up, allocate their memory and load them
// through it without a Python object per tensor beyond what they hand to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "container/container_parser.hpp"
#include "module/native/native_tensor_record.hpp"

namespace zelkio::native {

namespace py = pybind11;

class tensor_table {
public:
    // The names become text here, after every check of the parse has passed: the first that is
    // not UTF-8 raises the interpreter's decoding error.
    tensor_table(tensor_records tensors, std::uint64_t data_start);

    std::size_t size() const { return tensors_.size(); }
    const tensor_record& operator[](std::size_t position) const { return tensors_[position]; }
    // The file offset the records' payload offsets count from.
    std::uint64_t data_start() const { return data_start_; }
    const py::list& names() const { return names_; }

    // The TensorRecord of the tensor at `position` (negative counts from the end); IndexError
    // outside the table.
    named_record record(std::ptrdiff_t position) const;

    // The positions `selection` names: a sequence of ints, each checked against the table
    // (IndexError; no negative positions), or None for every tensor in order.
    std::vector<std::size_t> positions(const py::handle& selection) const;

private:
    tensor_records tensors_;
    std::uint64_t data_start_;
    py::list names_;
};

// (arrays, addresses): host memory for the tensors at `positions` of `table`, as
// TensorTable.host_arrays describes it; with `mapping` (a FileMapping of the table's file, or
// None) the tensors stored as they are become views of it, their address 0. With `paired` (a set
// of dtype names, or None), the tensors of those dtypes come as (dtype name, array), a packed
// dtype (F4) without holder shaped as its packed bytes: two elements a byte along an even last
// axis, else flat.
py::tuple host_arrays(const tensor_table& table, const std::vector<std::size_t>& positions, const py::dict& holders,
                      const py::function& allocate, std::uint64_t small_limit, std::uint64_t alignment,
                      const py::object& mapping, const py::object& paired);

// host_arrays, but each tensor a framework's own, made by from_dlpack (TensorTable.host_tensors).
py::tuple host_tensors(const tensor_table& table, const std::vector<std::size_t>& positions, const py::dict& prototypes,
                       const py::function& from_dlpack, const py::function& allocate, std::uint64_t small_limit,
                       std::uint64_t alignment, const py::object& mapping);

// The arrays of host_arrays (with `paired`), decoded and verified from the file open as `file`
// that was parsed into `table` on `threads` threads, as load_from_table_while loads them: a list,
// or with `keys` (a list of one key a position; None for a list) a dict of them by key.
py::object read_host_arrays(const random_access_file& file, const std::string& path, const tensor_table& table,
                            const std::vector<std::size_t>& positions, const py::dict& holders,
                            const py::function& allocate, std::uint64_t small_limit, std::uint64_t alignment,
                            const py::object& mapping, const py::object& paired, unsigned threads,
                            const py::object& keys);

// read_host_arrays, but each tensor a framework's own, made as host_tensors makes them.
py::object read_host_tensors(const random_access_file& file, const std::string& path, const tensor_table& table,
                             const std::vector<std::size_t>& positions, const py::dict& prototypes,
                             const py::function& from_dlpack, const py::function& allocate, std::uint64_t small_limit,
                             std::uint64_t alignment, const py::object& mapping, unsigned threads,
                             const py::object& keys);

// Runs the load engine over the tensors at `positions` of `table`, read from the file open at
// `fd` that was parsed into it, into `addresses` (one per position), or only verifies them when
// `addresses` is null; with `mapping` (a FileMapping of the file, or None) raw bytes come from it
// and a tensor of address 0 is verified where it lies. Releases the GIL while it runs; with a
// `progress` callable (else None), calls it with the logical bytes done since its last call as
// the load goes on, the GIL held.
void load_from_table(const random_access_file& file, const std::string& path, const tensor_table& table,
                     const std::vector<std::size_t>& positions, const std::uint64_t* addresses, unsigned threads,
                     bool gpu, std::size_t block_size, const py::object& mapping,
                     const py::object& progress = py::none());

// load_from_table into host `addresses`, while `make_objects()` makes the tensors' objects on this
// thread with the GIL held: on more than one thread the load runs on pooled threads from the
// start, so the objects take no core from it alone; on one, the objects come first. A failure of
// make_objects is the one raised (after the load has ended), else the load's.
void load_from_table_while(const random_access_file& file, const std::string& path, const tensor_table& table,
                           const std::vector<std::size_t>& positions, const std::uint64_t* addresses, unsigned threads,
                           const py::object& mapping, const std::function<void()>& make_objects);

}  // namespace zelkio::native
