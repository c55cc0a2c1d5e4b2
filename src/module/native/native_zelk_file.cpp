// ZelkFile: one ZELK file open for reading, with everything a reader asks of it in as few calls
// as a load needs (open; arrays decoded; close), and the two changes a file takes in place,
// amend and repair, each one call under the file's lock.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "common/text.hpp"
#include "container/zelk_file.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_mapping.hpp"
#include "module/native/native_metadata.hpp"
#include "module/native/native_source.hpp"
#include "module/native/native_tensor_table.hpp"
#include "module/py_bindings.hpp"
#include "module/py_container_info.hpp"
#include "module/py_metadata.hpp"
#include "payload/checksums.hpp"

namespace zelkio::native {
namespace {

// Gives the text put under "state" by tail_to_python; the empty string is reached only for a value
// outside the four enumerators.
const char* tail_state_name(amendment_tail::kind state) {
    switch (state) {
        case amendment_tail::kind::whole:
            return "whole";
        case amendment_tail::kind::torn:
            return "torn";
        case amendment_tail::kind::foreign:
            return "foreign";
        case amendment_tail::kind::damaged:
            return "damaged";
    }
    return "";
}

py::dict tail_to_python(const amendment_tail& tail) {
    py::dict out;
    out["state"] = tail_state_name(tail.state);
    out["file_size"] = tail.size;
    out["data_end"] = tail.data_end;
    out["committed_end"] = tail.committed_end;
    out["generation"] = tail.committed_generation;
    out["description"] = tail.description();
    return out;
}

// The Python object: the file, and the tensor table its parse moved into Python's hands.
class open_zelk_file {
public:
    // file_ is an optional, and an empty file_ means the object is closed.
    explicit open_zelk_file(zelk_file file) : file_(std::move(file)) {}

    // Every binding reaches the file through here, so after close() each one raises ValueError
    // naming the path that close() saved.
    zelk_file& file() {
        if (!file_) throw py::value_error(path_ + ": file is closed");
        return *file_;
    }
    // The tensor_table lives in a Python object, so Python owns it; table() casts back on each
    // call, and close() leaves it in place.
    void set_table(py::object table) { table_ = std::move(table); }
    const tensor_table& table() const { return table_.cast<const tensor_table&>(); }
    // The FileMapping of the whole file, made on first use; tensors loaded in place keep it.
    const py::object& mapping() {
        // The mapping is made lazily on the first call. The GIL is released only around map_file,
        // and the result is kept as a Python object so that tensor views can hold it after
        // close().
        if (mapping_.is_none()) {
            zelk_file& opened = file();
            mapped_file mapped = [&] {
                py::gil_scoped_release release;
                return map_file(opened.file().descriptor(), opened.path());
            }();
            mapping_ = py::cast(std::move(mapped));
        }
        return mapping_;
    }
    void close() {
        // The path is saved before the reset so that later errors can still name the file; a
        // closed object keeps the path it already had.
        if (file_) path_ = file_->path();
        file_.reset();
        // This only drops this object's reference; mappings already handed to loaded tensors stay
        // alive through them.
        mapping_ = py::none();
    }

private:
    std::optional<zelk_file> file_;
    py::object table_;
    py::object mapping_ = py::none();
    std::string path_;
};

// forcecast turns a sequence, or an array of another dtype, into a contiguous uint64 copy. It must
// be 1-D with exactly `count` entries; for example, three selected positions need shape (3,).
std::vector<std::uint64_t> destination_addresses(const py::object& destinations, std::size_t count) {
    const auto addresses =
        py::cast<py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>>(destinations);
    if (addresses.ndim() != 1 || static_cast<std::size_t>(addresses.shape(0)) != count) {
        throw py::value_error("ZelkFile.load: one destination per tensor is needed");
    }
    // Returns a copy, so the array may be freed once load has the addresses.
    return {addresses.data(), addresses.data() + count};
}

}  // namespace

void def_zelk_file(py::module_& m) {
    py::class_<open_zelk_file>(m, "ZelkFile",
                               "A ZELK file open for reading (made by open_zelk): its descriptor, amendment and\n"
                               "tensor decoding. The parse itself comes with it from open_zelk.")
        .def(
            "fileno", [](open_zelk_file& self) { return self.file().file().descriptor(); },
            "The descriptor the file is open at (valid until close).")
        .def("close", &open_zelk_file::close,
             "Closes the file (tensors loaded in place keep its mapping); later calls raise ValueError.")
        .def("mapping", &open_zelk_file::mapping,
             "A FileMapping (map_file) of the whole file, made on first use: the memory of the tensors\n"
             "loaded in place, which keep it alive after the file is closed.")
        .def(
            "amendment",
            [](open_zelk_file& self) {
                return bindings::with_host_decode_errors(
                    [&] { return bindings::metadata_to_python(self.file().amendment()); });
            },
            "The pairs of the amendment in effect whose values the saved metadata lacks or holds with\n"
            "another type or value (an int is not a bool, [1, 0] is not [True, False]), in the order of\n"
            "the metadata; {} when the file was never amended.")
        .def(
            "saved_metadata",
            [](open_zelk_file& self) {
                return bindings::with_host_decode_errors(
                    [&] { return bindings::metadata_to_python(self.file().saved_metadata()); });
            },
            "The metadata as saved, before any amendment.")
        .def(
            "header_sha256",
            [](open_zelk_file& self) {
                // file() is resolved while the GIL is held, and only the hashing runs without it.
                zelk_file& file = self.file();
                py::gil_scoped_release release;
                return file.header_sha256();
            },
            "The SHA-256 of the file's bytes from its start to its data section, as lower-case hex: what\n"
            "a save records as the header digest.")
        .def(
            "sha256",
            [](open_zelk_file& self, std::uint64_t offset, std::uint64_t length) {
                const zelk_file& file = self.file();
                // The digest is declared outside the release block so that to_py_bytes, which
                // makes a Python object, runs only after the GIL is back.
                sha256_digest digest;
                {
                    py::gil_scoped_release release;
                    digest = sha256_of_file_range(file.file(), file.path(), offset, length);
                }
                return bindings::to_py_bytes(digest);
            },
            py::arg("offset"), py::arg("length"),
            "The SHA-256 of `length` bytes of the file at `offset` (from its start), read without the GIL.")
        .def(
            "crc32",
            [](open_zelk_file& self, std::uint64_t offset, std::uint64_t length) {
                const zelk_file& file = self.file();
                py::gil_scoped_release release;
                // The CRC is a plain integer and becomes a Python int only after the lambda
                // returns and the release has ended.
                return crc32_of_file_range(file.file(), file.path(), offset, length);
            },
            py::arg("offset"), py::arg("length"),
            "The CRC-32 of `length` bytes of the file at `offset` (from its start), read without the GIL.")
        .def(
            "load",
            [](open_zelk_file& self, const py::object& selection, const py::object& destinations, unsigned threads,
               bool gpu, std::size_t block_size, const py::object& mapping, const py::object& progress) {
                const tensor_table& table = self.table();
                // Positions index the table, and there is one destination address for each
                // position, in the same order.
                const std::vector<std::size_t> positions = table.positions(selection);
                std::vector<std::uint64_t> addresses;
                // With destinations None, nullptr is passed and no address vector is built, which
                // is the verify-only load.
                if (!destinations.is_none()) addresses = destination_addresses(destinations, positions.size());
                load_from_table(self.file().file(), self.file().path(), table, positions,
                                destinations.is_none() ? nullptr : addresses.data(), threads, gpu, block_size, mapping,
                                progress);
            },
            py::arg("selection"), py::arg("destinations"), py::arg("threads") = 1, py::arg("gpu") = false,
            py::arg("block_size") = std::size_t{1} << 20, py::arg("mapping") = py::none(),
            py::arg("progress") = py::none(),
            "Decodes and verifies the tensors at positions `selection` of the table (None: all) into\n"
            "`destinations` (one address per tensor, a sequence or a uint64 array; host memory, or with\n"
            "`gpu` device memory), or only verifies them with destinations None, on `threads` threads.\n"
            "Raises zelkio.ChecksumError or zelkio.FormatError naming the file and tensor, OSError when a\n"
            "read fails, RuntimeError when a GPU copy fails. With `mapping` (this file's mapping()), raw\n"
            "bytes come from it and a tensor of address 0 is verified where the mapping holds it.\n"
            "`progress`, a callable, is called with the logical bytes done since its last call while\n"
            "the load runs (one load however often).")
        .def(
            "read_arrays",
            [](open_zelk_file& self, const py::object& selection, const py::dict& holders, const py::function& allocate,
               std::uint64_t small_limit, std::uint64_t alignment, unsigned threads, const py::object& paired,
               bool mapped, const py::object& keys) {
                const tensor_table& table = self.table();
                const std::vector<std::size_t> positions = table.positions(selection);
                // The file mapping is made, or reused, only when `mapped` is set; otherwise
                // read_host_arrays gets None.
                const py::object mapping = mapped ? self.mapping() : py::none();
                return read_host_arrays(self.file().file(), self.file().path(), table, positions, holders, allocate,
                                        small_limit, alignment, mapping, paired, threads, keys);
            },
            py::arg("selection"), py::arg("holders"), py::arg("allocate"), py::arg("small_limit"), py::arg("alignment"),
            py::arg("threads") = 1, py::arg("paired") = py::none(), py::arg("mapped") = false,
            py::arg("keys") = py::none(),
            "The tensors at positions `selection` (None: all) decoded and verified into new host arrays\n"
            "(made as TensorTable.host_arrays makes them), on `threads` threads; a tensor whose dtype is\n"
            "in the set `paired` comes as (dtype name, array), a packed dtype's (F4) array shaped as its\n"
            "packed bytes (two elements a byte along an even last axis, else flat). With `mapped`,\n"
            "tensors stored as they are are views of the file's mapping(), verified where they lie. A\n"
            "list, or with `keys` (a list of one key a position) a dict of the arrays by key. On more\n"
            "than one thread the arrays are made while the load runs.")
        .def(
            "read_tensors",
            [](open_zelk_file& self, const py::object& selection, const py::dict& prototypes,
               const py::function& from_dlpack, const py::function& allocate, std::uint64_t small_limit,
               std::uint64_t alignment, unsigned threads, bool mapped, const py::object& keys) {
                const tensor_table& table = self.table();
                const std::vector<std::size_t> positions = table.positions(selection);
                // Same as in read_arrays: the shared mapping is used only when `mapped` is set.
                const py::object mapping = mapped ? self.mapping() : py::none();
                return read_host_tensors(self.file().file(), self.file().path(), table, positions, prototypes,
                                         from_dlpack, allocate, small_limit, alignment, mapping, threads, keys);
            },
            py::arg("selection"), py::arg("prototypes"), py::arg("from_dlpack"), py::arg("allocate"),
            py::arg("small_limit"), py::arg("alignment"), py::arg("threads") = 1, py::arg("mapped") = false,
            py::arg("keys") = py::none(),
            "read_arrays, but each tensor a framework's own, made as TensorTable.host_tensors makes them\n"
            "(packed dtypes as their flat bytes): allocation and decoding in one call.");

    m.def(
        "open_zelk",
        [](const std::string& path, bool whole, const py::object& remote_settings, const std::string& name) {
            return bindings::with_host_decode_errors([&] {
                // The optional lets the zelk_file be built inside the release scope and used after
                // it.
                std::optional<zelk_file> opened;
                // The remote object is opened while the GIL is held, because its settings are read
                // from a Python dict.
                const std::shared_ptr<const remote_object> remote =
                    remote_settings.is_none() ? nullptr : open_remote_object(path, remote_settings.cast<py::dict>());
                {
                    py::gil_scoped_release release;
                    // by_caller defers the digest check to this function, which runs it
                    // concurrently with the conversion below.
                    opened.emplace(remote ? zelk_file::open_remote(remote, digest_check::by_caller)
                                          : zelk_file::open(path, digest_check::by_caller, name));
                }
                // The header digest (taken while the parse read the header, or else now) is checked
                // on another thread while the parse becomes Python objects here; a mismatch is the
                // open's first fault whatever else fails meanwhile.
                zelk_file& parsed = *opened;
                // The thread holds `parsed` by reference, so every exit from here on waits on the
                // future before `opened` goes away. The wait releases the GIL, so other Python
                // threads keep running while the check finishes.
                std::future<void> digest = std::async(std::launch::async, [&parsed] { parsed.check_header_digest(); });
                const auto digest_checked = [&digest] {
                    py::gil_scoped_release release;
                    digest.get();
                };
                // The digest is awaited first, so a digest mismatch raised by get() takes the
                // place of the TornAmendmentError.
                if (whole && parsed.tail().state != amendment_tail::kind::whole) {
                    digest_checked();
                    throw torn_amendment_error(concat(parsed.path(), ": ", parsed.tail().description()));
                }
                container_info& info = parsed.info();
                py::object table;
                py::dict out;
                try {
                    // container_to_python converts the MoE experts, which look up names in
                    // info.tensors, before it calls this callback. Only then does the callback
                    // move info.tensors into the table; in the other order the lookups would read
                    // a moved-from vector.
                    out = bindings::container_to_python(info, [&] {
                        table = py::cast(tensor_table(std::move(info.tensors), info.header_length));
                        return table;
                    });
                } catch (...) {
                    // If the digest check also failed, get() throws that error here instead of the
                    // conversion error.
                    digest_checked();
                    throw;
                }
                digest_checked();
                const py::list& names = table.cast<const tensor_table&>().names();
                // PyList_GetSlice over the full length returns a new shallow copy, stolen as an
                // owned reference, so changes to out["names"] do not reach the table's list.
                out["names"] = py::reinterpret_steal<py::list>(PyList_GetSlice(names.ptr(), 0, py::len(names)));
                out["tail"] = tail_to_python(parsed.tail());
                // This is true only when the recorded digest was found and matched, not merely
                // when no mismatch was raised.
                out["header_digest_checked"] = parsed.header_digest() == header_digest_state::matches;
                // The same object for the package's own range reads (slices, single tensors).
                out["remote"] = remote ? py::cast(remote_file{remote, random_access_file::remote(remote)}) : py::none();
                // The parsed file moves into a heap object that Python takes over through
                // py::cast; the table object is attached afterwards.
                auto file = std::make_unique<open_zelk_file>(std::move(*opened));
                file->set_table(table);
                return py::make_tuple(py::cast(std::move(file)), out);
            });
        },
        py::arg("path"), py::arg("whole") = false, py::arg("remote_settings") = py::none(), py::arg("name") = "",
        "Opens the ZELK file at `path` and parses it once under its shared lock: (ZelkFile, parse),\n"
        "or with `remote_settings` (open_remote's) the object at the s3:// or http(s):// location `path`\n"
        "(the parse's 'remote' is then its RemoteFile, else None),\n"
        "the parse as parse_zelk_fd gives it plus 'names' (tensor names in file order), 'tail' (what follows the last "
        "whole amendment:\n"
        "state 'whole', 'torn' or 'foreign', file_size, data_end, committed_end, generation,\n"
        "description) and 'header_digest_checked'. A torn amendment is read past (with `whole`, it\n"
        "raises zelkio.errors.TornAmendmentError); a damaged one raises DamagedAmendmentError, a\n"
        "recorded header digest that differs from the file's bytes FormatError. Errors name a local\n"
        "file `name`, or `path` when `name` is empty.");

    m.def(
        "amend",
        [](const std::string& path, const py::dict& set, const std::vector<std::string>& drop, bool replace,
           const std::vector<std::string>& carried) {
            // The metadata is converted while the GIL is still held, because it reads the Python
            // dict.
            amend_request request{
                .set = metadata_from_python(set), .drop = drop, .replace = replace, .carried = carried};
            return bindings::with_host_decode_errors([&] {
                // The release sits inside the error wrapper, so the amend itself runs without the
                // GIL.
                py::gil_scoped_release release;
                return amend_zelk_file(path, request);
            });
        },
        py::arg("path"), py::arg("set"), py::arg("drop") = std::vector<std::string>{}, py::arg("replace") = false,
        py::arg("carried") = std::vector<std::string>{},
        "Amends the ZELK file at `path` under its exclusive lock with one parse: `set` over the\n"
        "amendment in effect (over none with `replace`), the keys of `drop` left out, the keys of\n"
        "`carried` kept whatever the others say. A torn amendment at its end is cut off first; a\n"
        "damaged one raises DamagedAmendmentError. Returns the new generation.");

    m.def(
        "repair",
        [](const std::string& path, bool force) {
            // The GIL is released only for the repair, and the result tuple is built after it is
            // back.
            const repair_result result = bindings::with_host_decode_errors([&] {
                py::gil_scoped_release release;
                return repair_zelk_file(path, force);
            });
            // kept is the size after the cut, so the tuple is (size before, size after, tail
            // found).
            return py::make_tuple(result.size, result.kept, tail_to_python(result.tail));
        },
        py::arg("path"), py::arg("force") = false,
        "Cuts a torn amendment off the ZELK file at `path` under its exclusive lock: (size before,\n"
        "size after, tail found). A damaged amendment, or bytes that are no amendment, raise\n"
        "DamagedAmendmentError unless `force`, which cuts back to the last whole amendment.");
}

}  // namespace zelkio::native
