#include "module/native/native_tensor_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <pybind11/numpy.h>

#include "common/checked.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_mapping.hpp"
#include "module/native/native_source.hpp"
#include "module/py_bindings.hpp"
#include "module/py_container_info.hpp"
#include "module/py_metadata.hpp"
#include "payload/dtypes.hpp"

namespace zelkio::native {

namespace {

// A tensor name as text: an ASCII name (nearly every one) copied straight into a new str, any
// other decoded as UTF-8, which raises the interpreter's decoding error for bytes that are not.
PyObject* name_text(const std::string& name) {
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return PyUnicode_DecodeUTF8(name.data(), static_cast<py::ssize_t>(name.size()), nullptr);
    PyObject* text = PyUnicode_New(static_cast<py::ssize_t>(name.size()), 127);
    if (text) std::memcpy(PyUnicode_DATA(text), name.data(), name.size());
    return text;
}

}  // namespace

tensor_table::tensor_table(tensor_records tensors, std::uint64_t data_start)
    : tensors_(std::move(tensors)), data_start_(data_start), names_(tensors_.size()) {
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        prefetch_record_field(tensors_, i + records_ahead, &tensor_record::name);
        PyObject* name = name_text(tensors_[i].name);
        if (!name) throw py::error_already_set();
        PyList_SET_ITEM(names_.ptr(), static_cast<py::ssize_t>(i), name);  // takes the reference
    }
}

named_record tensor_table::record(std::ptrdiff_t position) const {
    const auto count = static_cast<std::ptrdiff_t>(size());
    if (position < 0) position += count;
    if (position < 0 || position >= count) throw py::index_error("tensor position out of range");
    return named_record{.record = tensors_[position], .name = names_[position].cast<py::str>()};
}

std::vector<std::size_t> tensor_table::positions(const py::handle& selection) const {
    std::vector<std::size_t> out;
    if (selection.is_none()) {
        out.resize(size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
        return out;
    }
    const auto items = py::reinterpret_borrow<py::sequence>(selection);
    out.reserve(py::len(items));
    for (const py::handle item : items) {
        const auto position = py::cast<std::int64_t>(item);
        if (position < 0 || static_cast<std::uint64_t>(position) >= size()) {
            throw py::index_error("tensor position " + std::to_string(position) + " out of range");
        }
        out.push_back(static_cast<std::size_t>(position));
    }
    return out;
}

namespace {

// The shape of the bytes of a packed tensor (F4: two elements a byte) of `shape`: halved along
// the last axis when it is even, else its `nbytes` bytes in a row.
std::vector<py::ssize_t> packed_shape(const tensor_shape& shape, std::uint64_t nbytes) {
    if (shape.empty() || shape.back() % 2 != 0) return {static_cast<py::ssize_t>(nbytes)};
    std::vector<py::ssize_t> out(shape.begin(), shape.end());
    out.back() /= 2;
    return out;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Fresh memory for `nbytes`: (the array that owns it, its first byte, on a multiple of
// `alignment`). Under `small_limit` bytes it is an array of numpy's allocator with room to align;
// from there on it is allocate(nbytes), checked to be one writable, aligned run of bytes.
std::pair<py::array, char*> fresh_memory(const py::function& allocate, std::uint64_t nbytes, std::uint64_t small_limit,
                                         std::uint64_t alignment) {
    if (nbytes < small_limit) {
        py::array_t<std::uint8_t> memory(static_cast<py::ssize_t>(nbytes + alignment));
        const auto address = reinterpret_cast<std::uintptr_t>(memory.mutable_data());
        return {memory, reinterpret_cast<char*>(round_up(address, alignment))};
    }
    auto memory = py::array::ensure(allocate(nbytes));
    if (!memory || !py::isinstance<py::array_t<std::uint8_t>>(memory) || !(memory.flags() & py::array::c_style) ||
        !memory.writeable() || static_cast<std::uint64_t>(memory.nbytes()) < nbytes ||
        reinterpret_cast<std::uintptr_t>(memory.data()) % alignment != 0) {
        throw py::type_error(
            "host_arrays: allocate must return a writable contiguous uint8 array of the size "
            "asked for, aligned");
    }
    return {memory, static_cast<char*>(memory.mutable_data())};
}

// Makes numpy arrays: each a view of its bytes in the memory that owns them, of its dtype's
// holder in `holders` and its shape, or flat uint8 for a dtype without holder. With `paired` (a
// set of dtype names), tensors of those dtypes come as (dtype name, array), a packed dtype's
// array shaped as its packed bytes (packed_shape).
class numpy_maker {
public:
    numpy_maker(py::dict holders, py::object paired)
        : api_(py::detail::npy_api::get()), holders_(std::move(holders)), paired_(std::move(paired)) {}

    // Bytes per element of `dtype`'s arrays, 1 for flat bytes.
    std::size_t itemsize(const std::string& dtype) { return kind_of(dtype).itemsize; }

    py::object operator()(const tensor_record& tensor, char* data, const py::handle& owner) {
        const kind& k = kind_of(tensor.logical_dtype);
        const std::uint64_t nbytes = tensor.payload.logical_nbytes;
        py::object array;
        if (k.holder.is_none()) {
            if (k.packed) {
                array = view(bytes_type_, packed_shape(tensor.shape, nbytes), data, owner);
            } else {
                const py::ssize_t flat[1] = {static_cast<py::ssize_t>(nbytes)};
                array = view(bytes_type_, flat, data, owner);
            }
        } else {
            std::uint64_t count = 1;
            for (const std::uint64_t dim : tensor.shape) count *= dim;  // the parser checked it fits its bytes
            if (nbytes % k.itemsize != 0 || nbytes / k.itemsize != count) {
                throw py::value_error("tensor " + tensor.name + ": holder dtype " +
                                      py::str(k.holder).cast<std::string>() + " does not tile its " +
                                      std::to_string(nbytes) + " bytes");
            }
            static_assert(sizeof(py::ssize_t) == sizeof(std::uint64_t));
            array = view(k.holder, {reinterpret_cast<const py::ssize_t*>(tensor.shape.data()), tensor.shape.size()},
                         data, owner);
        }
        if (k.pair_name.is_none()) return array;
        PyObject* pair = PyTuple_Pack(2, k.pair_name.ptr(), array.ptr());
        if (!pair) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(pair);
    }

private:
    struct kind {
        std::string dtype;
        py::object holder;     // its numpy dtype; None: flat bytes
        std::size_t itemsize;  // of the holder, 1 for flat bytes
        bool packed;           // fewer than 8 bits an element
        py::object pair_name;  // the dtype name when it comes paired, else None
    };

    // Dtypes mostly come in runs: the last one matched is tried first.
    const kind& kind_of(const std::string& dtype) {
        if (last_ < kinds_.size() && kinds_[last_].dtype == dtype) return kinds_[last_];
        for (last_ = 0; last_ < kinds_.size(); ++last_) {
            if (kinds_[last_].dtype == dtype) return kinds_[last_];
        }
        const py::str name(dtype);
        kind k{.dtype = dtype,
               .holder = py::none(),
               .itemsize = 1,
               .packed = dtype_element_bits(dtype, dtype_set::extended) < 8,
               .pair_name = py::none()};
        if (holders_.contains(name)) {
            const py::dtype holder = py::dtype::from_args(holders_[name]);
            k.itemsize = static_cast<std::size_t>(holder.itemsize());
            k.holder = holder;
        }
        if (!paired_.is_none() && py::reinterpret_borrow<py::set>(paired_).contains(name)) k.pair_name = name;
        if (paired_.is_none()) k.packed = false;  // host_arrays: flat bytes
        kinds_.push_back(std::move(k));
        return kinds_.back();
    }

    // A C-order array of `descr` and `dims` over `data`, holding `owner`: numpy's own two calls,
    // without the conversions of py::array's constructor (this runs once a tensor).
    py::object view(const py::object& descr, std::span<const py::ssize_t> dims, char* data, const py::handle& owner) {
        PyObject* made = api_.PyArray_NewFromDescr_(
            api_.PyArray_Type_, descr.inc_ref().ptr(), static_cast<int>(dims.size()),
            const_cast<py::ssize_t*>(dims.data()), nullptr, data, py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr);
        if (!made) throw py::error_already_set();
        auto array = py::reinterpret_steal<py::object>(made);
        if (api_.PyArray_SetBaseObject_(made, owner.inc_ref().ptr()) != 0) throw py::error_already_set();
        return array;
    }

    const py::detail::npy_api& api_;
    py::dict holders_;
    py::object paired_;
    py::object bytes_type_ = py::dtype::of<std::uint8_t>();
    std::vector<kind> kinds_;
    std::size_t last_ = 0;
};

// The DLPack exchange structs (DLManagedTensor and its parts, a stable ABI every array framework
// reads), declared here for the producer side alone.
struct dl_device {
    std::int32_t device_type;  // 1: CPU
    std::int32_t device_id;
};
struct dl_data_type {
    std::uint8_t code;
    std::uint8_t bits;
    std::uint16_t lanes;
};
struct dl_tensor {
    void* data;
    dl_device device;
    std::int32_t ndim;
    dl_data_type dtype;
    std::int64_t* shape;
    std::int64_t* strides;  // null: C order
    std::uint64_t byte_offset;
};
struct dl_managed_tensor {
    dl_tensor tensor;
    void* manager_context;
    void (*deleter)(dl_managed_tensor* self);
};
constexpr const char* dl_capsule_name = "dltensor";

// What a tensor handed over by DLPack keeps: its shape, and the memory's owner, released (with
// the interpreter lock, on whatever thread the framework frees the tensor) when it goes. Shapes
// of up to `inline_dims` dimensions (nearly all) live in the holding itself: one allocation a tensor.
struct dl_holding {
    static constexpr std::size_t inline_dims = 6;
    dl_managed_tensor managed{};
    std::array<std::int64_t, inline_dims> short_shape{};
    std::vector<std::int64_t> long_shape;
    PyObject* owner = nullptr;

    std::int64_t* shape(std::size_t dims) {
        if (dims <= inline_dims) return short_shape.data();
        long_shape.resize(dims);
        return long_shape.data();
    }
};

void release_holding(dl_managed_tensor* managed) {
    auto* holding = static_cast<dl_holding*>(managed->manager_context);
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_XDECREF(holding->owner);
    PyGILState_Release(state);
    delete holding;
}

// A capsule nobody consumed still owns its tensor.
void release_unused_capsule(PyObject* capsule) {
    if (PyCapsule_IsValid(capsule, dl_capsule_name)) {
        auto* managed = static_cast<dl_managed_tensor*>(PyCapsule_GetPointer(capsule, dl_capsule_name));
        managed->deleter(managed);
    }
}

// Makes framework tensors through DLPack: `prototypes` maps ZELK dtype names to an empty tensor
// of the framework's type, whose __dlpack__ tells the type code the framework uses; a dtype
// without prototype comes as flat unsigned bytes. `from_dlpack` turns a capsule into a tensor.
class dlpack_maker {
public:
    dlpack_maker(const py::dict& prototypes, py::function from_dlpack) : from_dlpack_(std::move(from_dlpack)) {
        for (const auto& [name, prototype] : prototypes) {
            const py::capsule capsule = prototype.attr("__dlpack__")();
            const auto* managed =
                static_cast<const dl_managed_tensor*>(PyCapsule_GetPointer(capsule.ptr(), dl_capsule_name));
            if (!managed) throw py::error_already_set();
            types_.emplace_back(py::cast<std::string>(name), managed->tensor.dtype);
        }
    }

    std::size_t itemsize(const std::string& dtype) { return type_of(dtype).bits / 8; }

    py::object operator()(const tensor_record& tensor, char* data, const py::handle& owner) {
        const dl_data_type* known = find(tensor.logical_dtype);
        const dl_data_type type = known ? *known : unsigned_bytes;
        auto holding = std::make_unique<dl_holding>();
        const std::uint64_t itemsize = type.bits / 8;
        if (type.lanes != 1 || itemsize == 0) throw py::value_error("tensor " + tensor.name + ": no DLPack type");
        std::int64_t* shape = nullptr;
        std::size_t dims = 1;
        if (itemsize == 1 && !known) {
            shape = holding->shape(dims);
            shape[0] = static_cast<std::int64_t>(tensor.payload.logical_nbytes);
        } else {
            dims = tensor.shape.size();
            shape = holding->shape(dims);
            std::uint64_t count = 1;
            for (std::size_t i = 0; i < dims; ++i) {
                shape[i] = static_cast<std::int64_t>(tensor.shape[i]);
                count *= tensor.shape[i];  // the parser checked it fits its bytes
            }
            if (count * itemsize != tensor.payload.logical_nbytes) {
                throw py::value_error("tensor " + tensor.name + ": element type does not tile its " +
                                      std::to_string(tensor.payload.logical_nbytes) + " bytes");
            }
        }
        holding->managed.tensor = {.data = data,
                                   .device = {1, 0},
                                   .ndim = static_cast<std::int32_t>(dims),
                                   .dtype = type,
                                   .shape = shape,
                                   .strides = nullptr,
                                   .byte_offset = 0};
        holding->managed.manager_context = holding.get();
        holding->managed.deleter = release_holding;
        holding->owner = py::reinterpret_borrow<py::object>(owner).release().ptr();
        dl_managed_tensor* managed = &holding.release()->managed;
        const auto capsule =
            py::reinterpret_steal<py::object>(PyCapsule_New(managed, dl_capsule_name, release_unused_capsule));
        if (!capsule) {
            release_holding(managed);
            throw py::error_already_set();
        }
        // One positional argument: the vectorcall protocol, without the argument tuple of a
        // general call (this runs once a tensor).
        PyObject* made = PyObject_CallOneArg(from_dlpack_.ptr(), capsule.ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }

private:
    static constexpr dl_data_type unsigned_bytes{.code = 1, .bits = 8, .lanes = 1};

    // The framework's type for `dtype`, or null without prototype. Tensors of one dtype mostly
    // come in runs: the last match is tried first.
    const dl_data_type* find(const std::string& dtype) {
        if (last_ < types_.size() && types_[last_].first == dtype) return &types_[last_].second;
        for (std::size_t i = 0; i < types_.size(); ++i) {
            if (types_[i].first == dtype) {
                last_ = i;
                return &types_[i].second;
            }
        }
        return nullptr;
    }

    dl_data_type type_of(const std::string& dtype) {
        const dl_data_type* known = find(dtype);
        return known ? *known : unsigned_bytes;
    }

    py::function from_dlpack_;
    std::vector<std::pair<std::string, dl_data_type>> types_;
    std::size_t last_ = 0;
};

bool plain(std::uint32_t flags, std::uint32_t codec, std::uint32_t shuffle_elem_size) {
    const bool compressed = (flags & payload_flags::COMPRESSED) && codec != codecs::NONE;
    const bool shuffled = (flags & payload_flags::BYTE_SHUFFLED) && shuffle_elem_size > 1;
    return !compressed && !shuffled;
}

// Where the mapping holds tensor `tensor`'s logical bytes as they are: a raw payload unshuffled,
// or raw chunks lying in order back to back, inside the mapping and aligned for elements of
// `itemsize` bytes. Null when the tensor must be decoded into memory of its own.
std::uint8_t* in_place(const tensor_record& tensor, std::uint64_t data_start, std::size_t itemsize,
                       const file_mapping& mapping) {
    std::uint64_t first = tensor.payload.payload_offset;
    if (tensor.payload.logical_nbytes == 0) return nullptr;
    if (tensor.storage_format == storage_chunked_raw_dense) {
        if (tensor.chunks.empty()) return nullptr;
        first = tensor.chunks.front().payload_offset;
        for (const chunk_descriptor& chunk : tensor.chunks) {
            if (!plain(chunk.flags, chunk.codec, tensor.payload.shuffle_elem_size) ||
                chunk.stored_nbytes != chunk.logical_nbytes || chunk.payload_offset - first != chunk.logical_offset) {
                return nullptr;
            }
        }
    } else if (!plain(tensor.payload.flags, tensor.payload.codec, tensor.payload.shuffle_elem_size) ||
               tensor.payload.stored_nbytes != tensor.payload.logical_nbytes) {
        return nullptr;
    }
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!checked_add(data_start, first, start) || !checked_add(start, tensor.payload.logical_nbytes, end) ||
        end > mapping.size()) {
        return nullptr;
    }
    std::uint8_t* bytes = mapping.mutable_data() + start;
    return itemsize > 0 && reinterpret_cast<std::uintptr_t>(bytes) % itemsize == 0 ? bytes : nullptr;
}

// Host memory for the tensors at `positions` of a table, laid out before any of their objects is
// made, so that a load may fill it meanwhile: each tensor's address (0 for a view of the
// mapping), where the mapping holds the viewed ones, the small tensors' shared block, and the
// memory of each larger tensor, in order.
struct host_layout {
    std::vector<std::uint8_t*> views;
    py::array_t<std::uint64_t> addresses;
    py::array block;
    std::vector<py::array> own;
};

// The layout of host_arrays (or host_tensors, by `make`): with a mapping (a FileMapping object of
// the table's file) the in_place tensors are views of it, their address 0: the engine verifies
// them where they lie.
template <class Maker>
host_layout lay_out_host(const tensor_table& table, const std::vector<std::size_t>& positions, Maker& make,
                         const py::function& allocate, std::uint64_t small_limit, std::uint64_t alignment,
                         const py::object& mapping_object) {
    if (alignment == 0) throw py::value_error("host_arrays: alignment must be positive");
    const mapped_file* mapped = mapping_object.is_none() ? nullptr : &py::cast<const mapped_file&>(mapping_object);
    host_layout layout;
    layout.views.assign(positions.size(), nullptr);
    layout.addresses = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(positions.size()));
    std::uint64_t block_size = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const tensor_record& tensor = table[positions[i]];
        if (mapped) {
            layout.views[i] =
                in_place(tensor, table.data_start(), make.itemsize(tensor.logical_dtype), mapped->mapping);
        }
        if (!layout.views[i] && tensor.payload.logical_nbytes < small_limit)
            block_size += round_up(tensor.payload.logical_nbytes, alignment);
    }
    char* block_data = nullptr;
    std::tie(layout.block, block_data) = fresh_memory(allocate, block_size, small_limit, alignment);
    auto address = layout.addresses.mutable_unchecked<1>();
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::uint64_t nbytes = table[positions[i]].payload.logical_nbytes;
        char* data = block_data + offset;
        if (layout.views[i]) {
            data = nullptr;
        } else if (nbytes < small_limit) {
            offset += round_up(nbytes, alignment);
        } else {
            py::array memory;
            std::tie(memory, data) = fresh_memory(allocate, nbytes, small_limit, alignment);
            layout.own.push_back(std::move(memory));
        }
        address(i) = reinterpret_cast<std::uintptr_t>(data);
    }
    return layout;
}

// The objects of the tensors laid out in `layout`, each viewing its memory and holding its owner:
// a list, or with `keys` (a list of one key a position, or None) a dict of them by key.
template <class Maker>
py::object make_objects(const tensor_table& table, const std::vector<std::size_t>& positions, Maker& make,
                        const host_layout& layout, std::uint64_t small_limit, const py::object& mapping_object,
                        const py::object& keys) {
    const auto count = static_cast<py::ssize_t>(positions.size());
    if (!keys.is_none() && (!PyList_Check(keys.ptr()) || PyList_GET_SIZE(keys.ptr()) != count)) {
        throw py::value_error("keys must be a list of one key a tensor");
    }
    const bindings::collector_pause pause;
    // Sized for every key at once: the dict is never rebuilt as it grows.
    auto out = py::reinterpret_steal<py::object>(keys.is_none() ? PyList_New(count) : _PyDict_NewPresized(count));
    if (!out) throw py::error_already_set();
    const auto address = layout.addresses.unchecked<1>();
    std::size_t next_own = 0;
    for (py::ssize_t i = 0; i < count; ++i) {
        const tensor_record& tensor = table[positions[i]];
        py::object made;
        if (layout.views[i]) {
            made = make(tensor, reinterpret_cast<char*>(layout.views[i]), mapping_object);
        } else {
            const py::handle owner =
                tensor.payload.logical_nbytes < small_limit ? layout.block : layout.own[next_own++];
            made = make(tensor, reinterpret_cast<char*>(static_cast<std::uintptr_t>(address(i))), owner);
        }
        if (keys.is_none()) {
            PyList_SET_ITEM(out.ptr(), i, made.release().ptr());  // takes the reference
        } else if (PyDict_SetItem(out.ptr(), PyList_GET_ITEM(keys.ptr(), i), made.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return out;
}

// host_arrays (or host_tensors, by `make`): (objects, addresses).
template <class Maker>
py::tuple make_host(const tensor_table& table, const std::vector<std::size_t>& positions, Maker& make,
                    const py::function& allocate, std::uint64_t small_limit, std::uint64_t alignment,
                    const py::object& mapping_object) {
    host_layout layout = lay_out_host(table, positions, make, allocate, small_limit, alignment, mapping_object);
    py::object objects = make_objects(table, positions, make, layout, small_limit, mapping_object, py::none());
    return py::make_tuple(objects, layout.addresses);
}

// The objects of make_host (by `keys`, as make_objects makes them), loaded: the load starts once
// their memory is laid out and runs on pooled threads while they are made (load_from_table_while).
template <class Maker>
py::object load_host(const random_access_file& file, const std::string& path, const tensor_table& table,
                     const std::vector<std::size_t>& positions, Maker& make, const py::function& allocate,
                     std::uint64_t small_limit, std::uint64_t alignment, const py::object& mapping_object,
                     unsigned threads, const py::object& keys) {
    const host_layout layout = lay_out_host(table, positions, make, allocate, small_limit, alignment, mapping_object);
    py::object objects;
    load_from_table_while(file, path, table, positions, layout.addresses.data(), threads, mapping_object, [&] {
        objects = make_objects(table, positions, make, layout, small_limit, mapping_object, keys);
    });
    return objects;
}

}  // namespace

py::tuple host_tensors(const tensor_table& table, const std::vector<std::size_t>& positions, const py::dict& prototypes,
                       const py::function& from_dlpack, const py::function& allocate, std::uint64_t small_limit,
                       std::uint64_t alignment, const py::object& mapping) {
    dlpack_maker make(prototypes, from_dlpack);
    return make_host(table, positions, make, allocate, small_limit, alignment, mapping);
}

py::object read_host_arrays(const random_access_file& file, const std::string& path, const tensor_table& table,
                            const std::vector<std::size_t>& positions, const py::dict& holders,
                            const py::function& allocate, std::uint64_t small_limit, std::uint64_t alignment,
                            const py::object& mapping, const py::object& paired, unsigned threads,
                            const py::object& keys) {
    numpy_maker make(holders, paired);
    return load_host(file, path, table, positions, make, allocate, small_limit, alignment, mapping, threads, keys);
}

py::object read_host_tensors(const random_access_file& file, const std::string& path, const tensor_table& table,
                             const std::vector<std::size_t>& positions, const py::dict& prototypes,
                             const py::function& from_dlpack, const py::function& allocate, std::uint64_t small_limit,
                             std::uint64_t alignment, const py::object& mapping, unsigned threads,
                             const py::object& keys) {
    dlpack_maker make(prototypes, from_dlpack);
    return load_host(file, path, table, positions, make, allocate, small_limit, alignment, mapping, threads, keys);
}

py::tuple host_arrays(const tensor_table& table, const std::vector<std::size_t>& positions, const py::dict& holders,
                      const py::function& allocate, std::uint64_t small_limit, std::uint64_t alignment,
                      const py::object& mapping, const py::object& paired) {
    numpy_maker make(holders, paired);
    return make_host(table, positions, make, allocate, small_limit, alignment, mapping);
}

void def_tensor_table(py::module_& m) {
    py::class_<tensor_table>(m, "TensorTable",
                             "The tensor directory of a parse (parse_zelk_fd's tensor_records): a sequence of\n"
                             "TensorRecords, each made when asked for.")
        .def("__len__", &tensor_table::size)
        .def("__getitem__", &tensor_table::record, py::arg("position"))
        .def(
            "names",
            [](const tensor_table& table) {
                const auto count = static_cast<py::ssize_t>(table.size());
                return py::reinterpret_steal<py::list>(PyList_GetSlice(table.names().ptr(), 0, count));
            },
            "Tensor names in file order.")
        .def(
            "dtypes",
            [](const tensor_table& table, const py::object& selection) {
                bindings::tensor_record_converter texts;
                const auto positions = table.positions(selection);
                py::list out(positions.size());
                for (std::size_t i = 0; i < positions.size(); ++i) {
                    out[i] = texts.shared_text(table[positions[i]].logical_dtype);
                }
                return out;
            },
            py::arg("selection") = py::none(),
            "ZELK dtype names of the tensors at positions `selection` (default: all).")
        .def(
            "dtype_set",
            [](const tensor_table& table, const py::object& selection) {
                std::vector<std::string> seen;
                for (const std::size_t position : table.positions(selection)) {
                    const std::string& dtype = table[position].logical_dtype;
                    if (seen.empty() || seen.back() != dtype) {
                        if (std::find(seen.begin(), seen.end(), dtype) == seen.end()) seen.push_back(dtype);
                    }
                }
                py::set out;
                for (const std::string& dtype : seen) out.add(py::str(dtype));
                return out;
            },
            py::arg("selection") = py::none(),
            "The set of ZELK dtype names among the tensors at positions `selection` (default: all).")
        .def(
            "logical_nbytes",
            [](const tensor_table& table, const py::object& selection) {
                const auto positions = table.positions(selection);
                py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(positions.size()));
                auto size = out.mutable_unchecked<1>();
                for (std::size_t i = 0; i < positions.size(); ++i) size(i) = table[positions[i]].payload.logical_nbytes;
                return out;
            },
            py::arg("selection") = py::none(),
            "Decoded sizes of the tensors at positions `selection` (default: all), a uint64 array.")
        .def(
            "data_end",
            [](const tensor_table& table) {
                std::uint64_t end = 0;
                const auto reach = [&end](std::uint64_t offset, std::uint64_t size) {
                    if (size != 0) end = std::max(end, offset + size);
                };
                for (std::size_t i = 0; i < table.size(); ++i) {
                    reach(table[i].payload.payload_offset, table[i].payload.stored_nbytes);
                    for (const chunk_descriptor& chunk : table[i].chunks)
                        reach(chunk.payload_offset, chunk.stored_nbytes);
                }
                return end;
            },
            "Where the last stored byte of any tensor or chunk ends, counted from the data section's\n"
            "start (0 when none has any).")
        .def(
            "empty_payload_beyond",
            [](const tensor_table& table, std::uint64_t room) -> py::object {
                for (std::size_t i = 0; i < table.size(); ++i) {
                    const tensor_record& tensor = table[i];
                    if (tensor.payload.stored_nbytes == 0 && tensor.storage_format != storage_chunked_raw_dense &&
                        tensor.payload.payload_offset > room) {
                        return py::int_(i);
                    }
                }
                return py::none();
            },
            py::arg("room"),
            "The position of the first tensor whose empty payload (not chunked) lies beyond `room` bytes\n"
            "of the data section, None when there is none.")
        .def(
            "host_arrays",
            [](const tensor_table& table, const py::object& selection, const py::dict& holders,
               const py::function& allocate, std::uint64_t small_limit, std::uint64_t alignment,
               const py::object& mapping) {
                return host_arrays(table, table.positions(selection), holders, allocate, small_limit, alignment,
                                   mapping, py::none());
            },
            py::arg("selection"), py::arg("holders"), py::arg("allocate"), py::arg("small_limit"), py::arg("alignment"),
            py::arg("mapping") = py::none(),
            "(arrays, addresses): new host memory for the tensors at positions `selection` (None: all),\n"
            "each a numpy array of its holder dtype (`holders`: ZELK dtype name -> numpy dtype) in its\n"
            "shape, or of its bytes as flat uint8 when `holders` lacks its dtype, and a uint64 array of\n"
            "their first bytes' addresses, each a multiple of `alignment`. Tensors under `small_limit`\n"
            "bytes are views of one block; each other one has a block of its own. A block under\n"
            "`small_limit` bytes comes from numpy's allocator, a larger one from allocate(nbytes),\n"
            "a writable uint8 array starting on a multiple of `alignment`. With `mapping` (map_file of\n"
            "the table's file), each tensor whose bytes the file holds as they are (raw, unshuffled,\n"
            "chunks back to back) is a view of the mapping instead, its address 0 (load_table with the\n"
            "mapping verifies it in place).")
        .def(
            "host_tensors",
            [](const tensor_table& table, const py::object& selection, const py::dict& prototypes,
               const py::function& from_dlpack, const py::function& allocate, std::uint64_t small_limit,
               std::uint64_t alignment, const py::object& mapping) {
                return host_tensors(table, table.positions(selection), prototypes, from_dlpack, allocate, small_limit,
                                    alignment, mapping);
            },
            py::arg("selection"), py::arg("prototypes"), py::arg("from_dlpack"), py::arg("allocate"),
            py::arg("small_limit"), py::arg("alignment"), py::arg("mapping") = py::none(),
            "host_arrays, but each tensor a framework's own, made in this one call: from_dlpack(capsule) of\n"
            "a DLPack capsule of its bytes, typed as `prototypes[dtype name].__dlpack__()` says (an\n"
            "empty tensor of the framework's type per ZELK dtype; flat unsigned bytes for a dtype not in\n"
            "it). Each tensor keeps the memory it views alive.");
    m.def(
        "parse_zelk_fd",
        [](const py::object& fd, const std::string& path, std::uint64_t file_size) {
            const random_access_file file = file_of(fd);
            return bindings::with_host_decode_errors([&] {
                container_info info = [&] {
                    py::gil_scoped_release release;
                    return parse_container_file(file, path, file_size, dtype_set::extended);
                }();
                // Called last, after the MoE table took its names from the records it moves.
                return bindings::container_to_python(
                    info, [&] { return py::cast(tensor_table(std::move(info.tensors), info.header_length)); });
            });
        },
        py::arg("fd"), py::arg("path"), py::arg("file_size"),
        "parse_metadata_fd of the file open at `fd` (or a RemoteFile), but for tensor_records: a TensorTable, which "
        "makes\n"
        "a TensorRecord only when asked for. Raises zelkio.FormatError for a file that is not a valid\n"
        "container, OSError when a read fails.");
}

}  // namespace zelkio::native
