// load_tensors: the batched load engine over the tensor records of a parse.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "container/layout.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_mapping.hpp"
#include "module/native/native_source.hpp"
#include "module/native/native_tensor_table.hpp"
#include "payload/buffer.hpp"
#include "payload/load_engine.hpp"
#include "runtime/gpu_loader.hpp"
#include "runtime/loaded_runtime.hpp"

namespace zelkio::native {
namespace {

// A tensor record, its payload offsets counted from `data_start`.
load_tensor to_load_tensor(const tensor_record& record, std::uint64_t data_start, std::uint64_t destination) {
    // For an unchunked payload the result points into `record`; for a chunked one it copies the
    // chunk list. Either way `record` must outlive the load that uses the result.
    load_tensor tensor{.name = record.name,
                       .logical_nbytes = record.payload.logical_nbytes,
                       .shuffle_elem_size = record.payload.shuffle_elem_size,
                       .chunked = record.storage_format == storage_chunked_raw_dense,
                       .base = data_start,
                       .chunks = {},
                       .destination = destination};
    if (tensor.chunked) {
        tensor.chunks = record.chunks;
    } else if (std::uint64_t end = 0; __builtin_add_overflow(data_start, record.payload.payload_offset, &end)) {
        throw py::value_error("tensor " + record.name + ": payload offset overflows");
    } else {
        tensor.payload = &record.payload;
    }
    return tensor;
}

// Whether the engine would leave tensor `record` untouched when verifying it in place on a
// mapping of `mapped_size` bytes (0: none): stored uncompressed, without checksum, inside the
// mapping. Every other check the engine makes of it the parse that made the record made already.
bool untouched_in_place(const tensor_record& record, std::uint64_t data_start, std::uint64_t mapped_size) {
    // A payload is untouched only when it is uncompressed, has no checksum, and data_start +
    // offset + stored, summed through checked_add, ends within the mapping. With data_start 4096,
    // offset 100 and 50 stored bytes, a 4200-byte mapping fails the test (end 4246), and the
    // payload goes to the engine.
    const auto untouched = [&](std::uint32_t flags, std::uint32_t checksum_type, std::uint64_t offset,
                               std::uint64_t stored) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        return !(flags & payload_flags::COMPRESSED) && checksum_type == checksum_types::NO_CHECKSUM &&
               checked_add(data_start, offset, start) && checked_add(start, stored, end) && end <= mapped_size;
    };
    // Without a mapping nothing can be verified where it lies, so every tensor goes to the engine.
    if (mapped_size == 0) return false;
    if (record.storage_format != storage_chunked_raw_dense) {
        return untouched(record.payload.flags, record.payload.checksum_type, record.payload.payload_offset,
                         record.payload.stored_nbytes);
    }
    // A chunked record qualifies only when every chunk does; one with no chunks qualifies, as
    // all_of holds on an empty range.
    return std::all_of(record.chunks.begin(), record.chunks.end(), [&](const chunk_descriptor& chunk) {
        return untouched(chunk.flags, chunk.checksum_type, chunk.payload_offset, chunk.stored_nbytes);
    });
}

// How often a load with a progress callback tells it of the bytes done since the last call.
constexpr std::chrono::milliseconds progress_interval{50};

// The engine's options; with `mapping` (a FileMapping, or None) its bytes.
load_options options_of(unsigned threads, bool gpu, std::size_t block_size, const py::object& mapping) {
    load_options options{.threads = threads, .gpu = gpu, .block_size = block_size};
    if (!mapping.is_none()) {
        // The cast fails for anything but a FileMapping; the engine gets only raw bytes, so the
        // mapped_file object must stay alive through the load.
        const file_mapping& mapped = py::cast<const mapped_file&>(mapping).mapping;
        options.mapping = mapped.data();
        options.mapping_size = mapped.size();
    }
    return options;
}

// The engine's tensors: one a record of a table, fresh memory the size of the directory, in huge pages.
using load_list = std::vector<load_tensor, huge_page_allocator<load_tensor>>;

// The tensors at `positions` of `table` as the engine takes them, into `addresses` (null: verified
// only). Those it would leave untouched on a mapping of `mapped_size` bytes (0: none) are left out,
// their logical bytes added to `untouched_bytes`. Needs no GIL.
load_list tensors_to_load(const tensor_table& table, const std::vector<std::size_t>& positions,
                          const std::uint64_t* addresses, bool gpu, std::uint64_t mapped_size,
                          std::uint64_t& untouched_bytes) {
    load_list tensors;
    // An upper bound: tensors skipped below take no place.
    tensors.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const tensor_record& record = table[positions[i]];
        // `addresses` runs parallel to `positions`, not to the table's order; 0 means verify only.
        const std::uint64_t destination = addresses ? addresses[i] : 0;
        // A skipped tensor needs no read, copy or check, so only its bytes are counted. A tensor
        // with a destination, or any tensor on a GPU load, is always passed on, since its bytes
        // must be moved.
        if (!gpu && destination == 0 && untouched_in_place(record, table.data_start(), mapped_size)) {
            untouched_bytes += record.payload.logical_nbytes;
            continue;
        }
        tensors.push_back(to_load_tensor(record, table.data_start(), destination));
    }
    return tensors;
}

// Runs `work` (holding the GIL) while the pooled `load` runs, then waits for the load. The load
// works on memory and counters its caller holds: when `work` fails, the load still ends before
// they can go, and `work`'s failure is the one raised.
template <class Work>
void alongside(pool_task& load, Work&& work) {
    // `work` runs with the GIL held. If it throws, the load is waited for with the GIL released
    // and its own failure dropped; the bare throw then rethrows `work`'s exception, the inner
    // handler having ended. Leaving the block reacquires the GIL before the exception goes on.
    try {
        work();
    } catch (...) {
        py::gil_scoped_release release;
        try {
            load.wait();
        } catch (...) {}
        throw;
    }
    // Releasing the GIL for the wait lets other Python threads run while the load finishes.
    py::gil_scoped_release release;
    load.wait();
}

// The engine runs with the GIL released. With a `progress` callable it runs on a pooled thread
// while this one, holding the GIL between waits, calls progress(logical bytes done since the last
// call) as the engine's counter moves: the load stays one batch however often progress is shown.
// `done_before`: logical bytes of tensors that needed no work, reported with the first call.
void run_load(const random_access_file& file, const std::string& path, std::span<const load_tensor> tensors,
              unsigned threads, bool gpu, std::size_t block_size, const py::object& mapping, const py::object& progress,
              std::uint64_t done_before = 0) {
    load_options options = options_of(threads, gpu, block_size, mapping);
    if (progress.is_none()) {
        // With no callback, an empty list needs no work, and `done_before` goes unreported as
        // there is nobody to tell.
        if (tensors.empty()) return;
        py::gil_scoped_release release;
        load_tensors(file, path, tensors, options);
        return;
    }
    // Starting at `done_before` sends the untouched bytes with the first call. `done` and
    // `options` live in this frame, which alongside keeps from ending before the pooled load does.
    std::atomic<std::uint64_t> done{done_before};
    options.progress = &done;
    pool_task load = thread_pool::shared().start([&] { load_tensors(file, path, tensors, options); });
    std::uint64_t reported = 0;
    alongside(load, [&] {
        // Each round waits up to 50 ms without the GIL, then calls progress with the growth since
        // the last call. The round that sees the load finished still reads the counter once more,
        // so the calls add up to the final count: counts of 1000, 5000 and 8000 give
        // progress(1000), progress(4000), progress(3000). An exception from progress ends the
        // loop, and alongside raises it after the load ends.
        for (bool finished = false; !finished;) {
            {
                py::gil_scoped_release release;
                finished = load.wait_for(progress_interval);
            }
            const std::uint64_t now = done.load(std::memory_order_relaxed);
            // No call is made when nothing moved since the last round.
            if (now != reported) progress(now - reported);
            reported = now;
        }
    });
}

}  // namespace

mapped_file map_file(int fd, const std::string& path) {
    const random_access_file file = random_access_file::borrow(fd);
    const std::optional<std::uint64_t> size = file.regular_size();
    // Only a regular file has a size to map.
    if (!size) throw usage_error(concat(path, ": not a regular file, which a load can map"));
    mapped_file mapped{.mapping = file.map_private(0, *size), .path = path};
    // A null data pointer marks a failed mapping; errno is read right after, before anything else
    // can change it.
    if (!mapped.mapping.data()) throw io_error(concat(path, ": failed to map the file"), errno);
    return mapped;
}

void load_from_table(const random_access_file& file, const std::string& path, const tensor_table& table,
                     const std::vector<std::size_t>& positions, const std::uint64_t* addresses, unsigned threads,
                     bool gpu, std::size_t block_size, const py::object& mapping, const py::object& progress) {
    // A size of 0 stands for no mapping, which keeps every tensor going to the engine.
    const std::uint64_t mapped_size = mapping.is_none() ? 0 : py::cast<const mapped_file&>(mapping).mapping.size();
    std::uint64_t untouched_bytes = 0;
    // Tensors left out still count towards progress: their bytes become the counter's starting
    // value.
    const load_list tensors = tensors_to_load(table, positions, addresses, gpu, mapped_size, untouched_bytes);
    run_load(file, path, tensors, threads, gpu, block_size, mapping, progress, untouched_bytes);
}

void load_from_table_while(const random_access_file& file, const std::string& path, const tensor_table& table,
                           const std::vector<std::size_t>& positions, const std::uint64_t* addresses, unsigned threads,
                           const py::object& mapping, const std::function<void()>& make_objects) {
    // With one thread or none there is nothing to overlap: the objects are made first, then the
    // load runs on this thread without progress.
    if (threads <= 1) {
        make_objects();
        load_from_table(file, path, table, positions, addresses, threads, false, load_options{}.block_size, mapping);
        return;
    }
    // Options are built here, with the GIL held, because options_of reads the Python mapping
    // object; the pooled thread gets only plain values.
    const load_options options = options_of(threads, false, load_options{}.block_size, mapping);
    // The tensors are listed on the pooled thread too: their fresh memory is faulted in there.
    pool_task load = thread_pool::shared().start([&] {
        std::uint64_t untouched_bytes = 0;
        const load_list tensors =
            tensors_to_load(table, positions, addresses, false, options.mapping_size, untouched_bytes);
        // The untouched count is dropped, as this path reports no progress.
        if (!tensors.empty()) load_tensors(file, path, tensors, options);
    });
    alongside(load, make_objects);
}

void def_load_tensors(py::module_& m) {
    py::class_<mapped_file>(m, "FileMapping",
                            "A private mapping of a whole file (map_file): tensors loaded in place are views of it\n"
                            "and keep it alive. Writes to them change private copies of their pages, never the file.")
        .def_property_readonly("size", [](const mapped_file& file) { return file.mapping.size(); })
        .def_property_readonly("path", [](const mapped_file& file) { return file.path; });
    m.def(
        "map_file",
        [](int fd, const std::string& path) {
            // Mapping may block, so it runs without the GIL; the guard ends with the lambda, so
            // the GIL is back before the result is converted for Python.
            mapped_file mapped = [&] {
                py::gil_scoped_release release;
                return map_file(fd, path);
            }();
            return mapped;
        },
        py::arg("fd"), py::arg("path"),
        "A FileMapping of the whole regular file open at `fd` (`path` names it in messages).\n"
        "Raises ValueError for anything but a regular file, OSError when it cannot be mapped.");
    m.def(
        "cached_fraction",
        [](int fd) -> py::object {
            const random_access_file file = random_access_file::borrow(fd);
            const std::optional<std::uint64_t> size = file.regular_size();
            const std::optional<std::uint64_t> cached = [&] {
                py::gil_scoped_release release;
                return file.cached_bytes();
            }();
            // None when the descriptor is not a regular file or the page cache cannot be queried.
            if (!size || !cached) return py::none();
            // An empty file counts as wholly cached, avoiding 0 / 0; otherwise 3 MiB cached of 12
            // MiB, say, gives 0.25.
            return py::float_(*size == 0 ? 1.0 : static_cast<double>(*cached) / static_cast<double>(*size));
        },
        py::arg("fd"),
        "The share of the regular file open at `fd` that the page cache holds now (1.0 for an empty\n"
        "file), None when the system cannot tell.");
    m.def(
        "load_gpu_runtime",
        [](const std::string& name) { load_library_functions(name.empty() ? loaded_gpu_runtime_path() : name); },
        py::arg("cudart_lib_name") = "",
        "Loads a GPU runtime into the core's runtime table, which load_tensors(gpu=True) uses (one\n"
        "table per process: cpp's load_library_functions fills the same one). Without a name, a\n"
        "runtime the process has loaded already (a framework's) is taken, else the default names are\n"
        "tried.");
    m.def(
        "gpu_runtime_found", [] { return is_cuda_found() || is_hip_found(); },
        "Whether load_gpu_runtime has taken a CUDA or HIP runtime.");
    m.def(
        "load_tensors",
        [](const py::object& fd, const std::string& path, std::uint64_t data_start, const py::list& records,
           const py::object& destinations, unsigned threads, bool gpu, std::size_t block_size,
           const py::object& mapping, const py::object& progress) {
            // Zeros by default, the value tensors_to_load also treats as no destination, meaning
            // verify only.
            std::vector<std::uint64_t> addresses(records.size(), 0);
            if (!destinations.is_none()) {
                addresses = py::cast<std::vector<std::uint64_t>>(destinations);
                // Records and addresses pair by index, so a mismatch is refused before anything is
                // read.
                if (addresses.size() != records.size()) {
                    throw py::value_error("load_tensors: one destination per record is needed");
                }
            }
            // Unlike load_table, every record goes to the engine: no tensor is skipped as
            // untouched.
            std::vector<load_tensor> tensors;
            tensors.reserve(records.size());
            for (std::size_t i = 0; i < records.size(); ++i) {
                tensors.push_back(to_load_tensor(record_of(records[i]), data_start, addresses[i]));
            }
            run_load(file_of(fd), path, tensors, threads, gpu, block_size, mapping, progress);
        },
        py::arg("fd"), py::arg("path"), py::arg("data_start"), py::arg("records"), py::arg("destinations"),
        py::arg("threads") = 1, py::arg("gpu") = false, py::arg("block_size") = std::size_t{1} << 20,
        py::arg("mapping") = py::none(), py::arg("progress") = py::none(),
        "Decodes the tensors `records` (TensorRecords of a parse whose data section starts at\n"
        "`data_start`) of the file open at `fd` into `destinations` (one address per record, host\n"
        "memory or with `gpu` device memory; None to verify only), on `threads` threads, verifying\n"
        "every checksum and zstd frame. Raises zelkio.ChecksumError or zelkio.FormatError naming the\n"
        "file and tensor, OSError when a read fails, RuntimeError when a GPU copy fails. With `mapping`\n"
        "(map_file of the same file), a raw tensor without destination is verified where it lies\n"
        "(untouched without a checksum) and GPU destinations get raw bytes from the mapping; a file cut short\n"
        "under the mapping fails the load with zelkio.FormatError instead of a fault. `progress`, a\n"
        "callable, is called with the logical bytes done since its last call while the load runs.");
    m.def(
        "load_table",
        [](const py::object& fd, const std::string& path, const tensor_table& table, const py::object& selection,
           const py::object& destinations, unsigned threads, bool gpu, std::size_t block_size,
           const py::object& mapping, const py::object& progress) {
            // Resolves `selection` to table positions; the addresses pair with these in order.
            const std::vector<std::size_t> positions = table.positions(selection);
            if (destinations.is_none()) {
                load_from_table(file_of(fd), path, table, positions, nullptr, threads, gpu, block_size, mapping,
                                progress);
                return;
            }
            // forcecast turns any sequence or array into a contiguous uint64 array, copying when
            // needed. Its data pointer stays valid while `addresses` lives, through the load
            // below.
            const auto addresses =
                py::cast<py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>>(destinations);
            // Exactly one flat address per selected tensor is needed; a 2-D array or a wrong count
            // is refused.
            if (addresses.ndim() != 1 || static_cast<std::size_t>(addresses.shape(0)) != positions.size()) {
                throw py::value_error("load_table: one destination per tensor is needed");
            }
            load_from_table(file_of(fd), path, table, positions, addresses.data(), threads, gpu, block_size, mapping,
                            progress);
        },
        py::arg("fd"), py::arg("path"), py::arg("table"), py::arg("selection"), py::arg("destinations"),
        py::arg("threads") = 1, py::arg("gpu") = false, py::arg("block_size") = std::size_t{1} << 20,
        py::arg("mapping") = py::none(), py::arg("progress") = py::none(),
        "load_tensors over the tensors of a TensorTable at positions `selection` (None: all), read\n"
        "from the file open at `fd` that was parsed into it; `destinations` one address per tensor\n"
        "(a sequence or a uint64 array), or None to verify only (in place, with `mapping`).");
}

}  // namespace zelkio::native
