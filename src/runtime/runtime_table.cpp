#include "runtime/runtime_table.hpp"

#include <cstdlib>
#include <cstring>

#include "runtime/host_memory.hpp"

namespace zelkio {

void* allocate_host_aligned(std::size_t size) noexcept {
    void* block = nullptr;
    // A zero-byte request still gets a distinct block, so 0 always means failure.
    if (posix_memalign(&block, host_alignment, size == 0 ? 1 : size) != 0) return nullptr;
    return block;
}

void free_host_aligned(void* block) noexcept { std::free(block); }

namespace {

// The runtimes' "memory allocation failed" code, which the host versions report too.
constexpr int host_error_allocation = 2;
// The storage driver's "internal error" code, reported when a placeholder handle cannot be made.
constexpr int host_error_handle_allocation = 5030;

int host_memcpy(void* dst, const void* src, size_t count, int) {
    std::memcpy(dst, src, count);
    return 0;
}

int host_memcpy_async(void* dst, const void* src, size_t count, int, void*) {
    std::memcpy(dst, src, count);
    return 0;
}

int host_no_op() { return 0; }
int host_no_op_device(int) { return 0; }

int host_alloc(void** address, size_t size, unsigned int) {
    *address = allocate_host_aligned(size);
    return *address != nullptr ? 0 : host_error_allocation;
}

int host_free(void* address) {
    free_host_aligned(address);
    return 0;
}

int host_pci_bus_id(char* text, int length, int) {
    if (length > 0) text[0] = '\0';
    return 0;
}

int host_buf_register(const void*, size_t, int) { return 0; }
int host_buf_deregister(const void*) { return 0; }

int host_handle_register(void** handle, cufile_descriptor*) {
    *handle = std::malloc(8);
    return *handle != nullptr ? 0 : host_error_handle_allocation;
}

void host_handle_deregister(void* handle) { std::free(handle); }

constexpr runtime_function_table make_host_table() {
    runtime_function_table table;
    table.cuFileDriverOpen = host_no_op;
    table.cuFileDriverClose = host_no_op;
    table.cuFileBufRegister = host_buf_register;
    table.cuFileBufDeregister = host_buf_deregister;
    table.cuFileHandleRegister = host_handle_register;
    table.cuFileHandleDeregister = host_handle_deregister;
    table.cudaMemcpy = host_memcpy;
    table.cudaMemcpyAsync = host_memcpy_async;
    table.cudaDeviceSynchronize = host_no_op;
    table.cudaHostAlloc = host_alloc;
    table.cudaFreeHost = host_free;
    table.cudaDeviceGetPCIBusId = host_pci_bus_id;
    table.cudaSetDevice = host_no_op_device;
    table.numa_run_on_node = host_no_op_device;
    return table;
}

}  // namespace

runtime_function_table gpu_runtime_functions;
constinit const runtime_function_table host_runtime_functions = make_host_table();

}  // namespace zelkio
