// The Windows operations the DirectStorage platform calls: library loading, DirectStorage,
// D3D12, DXGI, Win32 events and the CUDA interop entries. Objects are opaque addresses. The
// real implementation (windows_api.cpp) is a thin layer over the system calls; tests drive the
// platform logic through a scripted implementation instead.
#pragma once

#include <cstdint>
#include <string>

namespace zelkio::dstorage {

using hresult = std::int32_t;
using win_object = void*;  // a COM object: factory, device, adapter, queue, fence, resource, file
using win_handle = void*;  // a module, an event or a shared NT handle

inline constexpr bool failed(hresult hr) { return hr < 0; }

// Loader flags.
inline constexpr std::uint32_t load_search_dll_load_dir_and_default_dirs = 0x1100;
inline constexpr std::uint32_t load_search_default_dirs = 0x1000;
inline constexpr std::uint32_t load_search_system32 = 0x800;

inline constexpr hresult dxgi_error_not_found = static_cast<hresult>(0x887A0002);
inline constexpr std::uint32_t dxgi_adapter_flag_software = 2;
inline constexpr std::uint32_t d3d_feature_level_11_0 = 0xB000;
inline constexpr std::uint32_t wait_infinite = 0xFFFFFFFF;
inline constexpr std::uint32_t wait_object_0 = 0;

// What the setup passes to CreateQueue: file source, this capacity and priority, this name.
struct queue_description {
    std::uint16_t capacity;
    std::int32_t priority;
    const char* name;
};

// Entry points resolved from the loaded libraries.
enum class win_entry { dstorage_get_factory, dstorage_set_configuration1, d3d12_create_device, create_dxgi_factory1 };

class win_api {
public:
    virtual ~win_api() = default;

    // LoadLibraryExW; null on failure, with last_error() telling why.
    virtual win_handle load_library(const std::u16string& path, std::uint32_t flags) = 0;
    virtual std::uint32_t last_error() = 0;
    // GetProcAddress of the entry's name in `module`, kept for the calls below. @return whether found.
    virtual bool resolve(win_handle module, win_entry entry) = 0;

    // Resolved entries.
    virtual hresult get_dstorage_factory(win_object* factory) = 0;
    virtual void set_dstorage_configuration(std::uint32_t submit_threads) = 0;  // other fields 0
    virtual hresult create_dxgi_factory(win_object* factory) = 0;
    virtual hresult create_device(win_object adapter, std::uint32_t feature_level, win_object* device) = 0;

    virtual hresult enum_adapters(win_object dxgi_factory, std::uint32_t index, win_object* adapter) = 0;
    // GetDesc1's flags; an adapter whose description cannot be read counts as a software one.
    virtual std::uint32_t adapter_flags(win_object adapter) = 0;
    virtual void add_ref(win_object object) = 0;
    virtual void release(win_object object) = 0;

    virtual hresult set_staging_buffer_size(win_object factory, std::uint32_t size) = 0;
    virtual hresult open_file(win_object factory, const std::u16string& path, win_object* file) = 0;
    virtual void close_file(win_object file) = 0;
    virtual hresult create_queue(win_object factory, win_object device, const queue_description& description,
                                 win_object* queue) = 0;
    virtual hresult create_fence(win_object device, win_object* fence) = 0;
    // A committed buffer of `width` bytes on a shared default heap, in the common state.
    virtual hresult create_shared_buffer(win_object device, std::uint64_t width, win_object* resource) = 0;
    virtual hresult create_shared_handle(win_object device, win_object resource, win_handle* handle) = 0;

    virtual void enqueue_read(win_object queue, win_object file, std::uint64_t offset, std::uint32_t size,
                              win_object resource) = 0;
    virtual void enqueue_signal(win_object queue, win_object fence, std::uint64_t value) = 0;
    virtual void submit(win_object queue) = 0;
    virtual win_handle error_event(win_object queue) = 0;
    // RetrieveErrorRecord into a zero-filled record. @return its failure count; `first` gets the
    // first failure's HRESULT.
    virtual std::uint32_t retrieve_error_record(win_object queue, hresult* first) = 0;
    virtual void close_queue(win_object queue) = 0;

    virtual std::uint64_t completed_value(win_object fence) = 0;
    virtual hresult set_event_on_completion(win_object fence, std::uint64_t value, win_handle event) = 0;
    virtual win_handle create_event() = 0;  // auto-reset, not signalled, unnamed
    virtual std::uint32_t wait(win_handle handle, std::uint32_t milliseconds) = 0;
    virtual void close_handle(win_handle handle) = 0;

    // The GPU runtime's CUDA entries; results are CUDA error codes.
    virtual bool has_cuda_interop() = 0;  // cudaSetDevice and the three external-memory entries
    virtual int cuda_set_device(std::int32_t device) = 0;
    virtual int cuda_import_shared_buffer(win_handle handle, std::uint64_t size, void** external_memory) = 0;
    virtual int cuda_map_buffer(void* external_memory, std::uint64_t size, void** device_address) = 0;
    virtual int cuda_destroy_external_memory(void* external_memory) = 0;
    virtual int cuda_copy_device_to_device(void* dst, const void* src, std::uint64_t size) = 0;
};

}  // namespace zelkio::dstorage
