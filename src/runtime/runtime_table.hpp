// The runtime function table: every GPU-runtime, storage-driver and NUMA call of the system
// goes through one of its two instances. An empty (null) entry is never called; the caller
// treats the call as failed or skips it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zelkio {

// Copy kinds as the runtimes number them.
enum memcpy_kind : int {
    memcpy_host_to_device = 1,
    memcpy_device_to_device = 3,
    memcpy_default = 4,  // the runtime infers the direction from the addresses
};

// Storage-driver handle descriptor: type 1 means `fd` is an opaque POSIX descriptor.
struct cufile_descriptor {
    int type;
    int fd;
    const void* fs_ops;
};
inline constexpr int cufile_handle_type_opaque_fd = 1;

// Stream flag: the stream does not wait for work on the default stream, which other code in the
// process (a framework) may keep busy.
inline constexpr unsigned int stream_non_blocking = 0x01;

// Event flags: a thread waiting for the event sleeps instead of spinning on its core; the event
// records no time, which makes recording and waiting cheaper.
inline constexpr unsigned int event_blocking_sync = 0x01;
inline constexpr unsigned int event_disable_timing = 0x02;

// Device attribute that reports GPUDirect RDMA support.
inline constexpr int device_attribute_gpu_direct_rdma_supported = 116;

struct runtime_function_table {
    int (*cuFileDriverOpen)() = nullptr;
    int (*cuFileDriverClose)() = nullptr;
    int (*cuFileBufRegister)(const void* address, size_t length, int flags) = nullptr;
    int (*cuFileBufDeregister)(const void* address) = nullptr;
    int (*cuFileHandleRegister)(void** handle, cufile_descriptor* descriptor) = nullptr;
    void (*cuFileHandleDeregister)(void* handle) = nullptr;
    ssize_t (*cuFileRead)(void* handle, void* buffer_base, size_t size, off_t file_offset,
                          off_t buffer_offset) = nullptr;

    int (*cudaMemcpy)(void* dst, const void* src, size_t count, int kind) = nullptr;
    int (*cudaMemcpyAsync)(void* dst, const void* src, size_t count, int kind, void* stream) = nullptr;
    int (*cudaDeviceSynchronize)() = nullptr;
    int (*cudaHostAlloc)(void** address, size_t size, unsigned int flags) = nullptr;
    int (*cudaFreeHost)(void* address) = nullptr;
    int (*cudaDeviceGetPCIBusId)(char* text, int length, int device) = nullptr;
    int (*cudaMalloc)(void** address, size_t size) = nullptr;
    int (*cudaFree)(void* address) = nullptr;
    int (*numa_run_on_node)(int node) = nullptr;
    int (*cudaDriverGetVersion)(int* version) = nullptr;
    int (*cudaDeviceGetAttribute)(int* value, int attribute, int device) = nullptr;
    int (*cudaSetDevice)(int device) = nullptr;
    int (*cudaImportExternalMemory)(void** external_memory, const void* descriptor) = nullptr;
    int (*cudaExternalMemoryGetMappedBuffer)(void** device_address, void* external_memory,
                                             const void* buffer_descriptor) = nullptr;
    int (*cudaDestroyExternalMemory)(void* external_memory) = nullptr;

    // Streams and events: optional. A runtime without them still loads; callers then copy with
    // the blocking cudaMemcpy instead (see has_stream_entries).
    int (*cudaStreamCreateWithFlags)(void** stream, unsigned int flags) = nullptr;
    int (*cudaStreamDestroy)(void* stream) = nullptr;
    int (*cudaStreamSynchronize)(void* stream) = nullptr;
    int (*cudaEventCreateWithFlags)(void** event, unsigned int flags) = nullptr;
    int (*cudaEventRecord)(void* event, void* stream) = nullptr;
    int (*cudaEventSynchronize)(void* event) = nullptr;
    int (*cudaEventDestroy)(void* event) = nullptr;
};

// @return whether `table` can copy asynchronously on a stream of its own and wait on events.
inline bool has_stream_entries(const runtime_function_table& table) {
    return table.cudaMemcpyAsync && table.cudaStreamCreateWithFlags && table.cudaStreamDestroy &&
           table.cudaStreamSynchronize && table.cudaEventCreateWithFlags && table.cudaEventRecord &&
           table.cudaEventSynchronize && table.cudaEventDestroy;
}

// Addresses cross the Python boundary as u64 integers.
inline void* to_pointer(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }
inline std::uint64_t to_address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Filled by load_library_functions; empty before the first call.
extern runtime_function_table gpu_runtime_functions;
// Fixed host-memory versions, used by objects built with use_gpu false.
extern const runtime_function_table host_runtime_functions;

}  // namespace zelkio
