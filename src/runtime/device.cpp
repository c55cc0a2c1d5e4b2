#include "runtime/device.hpp"

#include <cstring>

#include "common/diagnostics.hpp"
#include "runtime/gpu_loader.hpp"
#include "runtime/host_memory.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio {
namespace {

// Drivers newer than this report GPUDirect support per device; older ones always have it.
constexpr int gds_attribute_min_cuda_driver = 11030;
constexpr int gds_min_hip_driver = 70200000;

// Runs a storage-driver open or close (an empty entry is skipped). @return 0, or -1 after
// printing `error_format` with the driver's code.
std::int32_t run_driver_call(int (*call)(), const char* error_format, const char* debug_format) {
    const std::int64_t start = steady_now_ns();
    if (call != nullptr) {
        if (int rc = call(); rc != 0) {
            print_line(stderr, error_format, rc);
            return -1;
        }
    }
    ZELKIO_DEBUG(debug_format, static_cast<long long>(elapsed_us(start)));
    return 0;
}

}  // namespace

std::int32_t get_alignment_size() { return static_cast<std::int32_t>(host_alignment); }

std::int32_t is_gds_supported(std::int32_t device) {
    const runtime_function_table& t = gpu_runtime_functions;
    int version = 0;
    int supported = 1;
    if (t.cudaDriverGetVersion == nullptr) return -1;
    if (int err = t.cudaDriverGetVersion(&version); err != 0) {
        print_line(stderr, "is_gds_supported: %s failed, deviceId=%d, err=%d\n",
                   runtime_is_hip() ? "hipDriverGetVersion" : "cudaDriverGetVersion", device, err);
        return -1;
    }
    if (runtime_is_hip()) return is_cufile_found() && version >= gds_min_hip_driver ? 1 : 0;
    if (version <= gds_attribute_min_cuda_driver) return 1;
    if (t.cudaDeviceGetAttribute == nullptr) return -1;
    if (int err = t.cudaDeviceGetAttribute(&supported, device_attribute_gpu_direct_rdma_supported, device); err != 0) {
        print_line(stderr, "is_gds_supported: cudaDeviceGetAttribute failed, deviceId=%d, err=%d\n", device, err);
        return -1;
    }
    return supported;
}

std::int32_t init_gds() {
    return run_driver_call(gpu_runtime_functions.cuFileDriverOpen,
                           "init_gds: cuFileDriverOpen returned an error = %d\n",
                           "[DEBUG] init_gds: cuFileDriverOpen=%lld us\n");
}

std::int32_t close_gds() {
    return run_driver_call(gpu_runtime_functions.cuFileDriverClose,
                           "close_gds: cuFileDriverClose returned an error = %d\n",
                           "[DEBUG] close_gds: cuFileDriverClose, elapsed=%lld us\n");
}

std::string get_device_pci_bus(std::int32_t device) {
    auto get_bus_id = gpu_runtime_functions.cudaDeviceGetPCIBusId;
    if (get_bus_id == nullptr) return "";
    char text[32] = {};
    if (int err = get_bus_id(text, sizeof text, device); err != 0) {
        print_line(stderr, "get_device_pci_bus: cudaDeviceGetPCIBusId failed, deviceId=%d, err=%d\n", device, err);
        return "";
    }
    // The runtime promises a terminated text; the bound keeps a misbehaving one inside the buffer.
    return std::string(text, strnlen(text, sizeof text));
}

std::int32_t set_numa_node(std::int32_t numa_node) {
    if (numa_node < 0) return 0;
    if (host_runtime_functions.numa_run_on_node(numa_node) != 0) {
        print_line(stderr, "set_numa_node: numa_run_on_node(numa_node=%d) failed\n", numa_node);
        return -1;
    }
    return 0;
}

std::uint64_t cpu_malloc(std::uint64_t size) { return to_address(allocate_host_aligned(size)); }

void cpu_free(std::uint64_t address) { free_host_aligned(to_pointer(address)); }

std::uint64_t gpu_malloc(std::uint64_t size) {
    auto allocate = gpu_runtime_functions.cudaMalloc;
    if (allocate == nullptr) return 0;
    void* address = nullptr;
    if (allocate(&address, size) != 0) return 0;
    return to_address(address);
}

void gpu_free(std::uint64_t address) {
    if (auto release = gpu_runtime_functions.cudaFree) release(to_pointer(address));
}

std::int32_t memcpy_h2d_async(std::uint64_t dst, std::uint64_t src, std::uint64_t count) {
    auto copy = gpu_runtime_functions.cudaMemcpyAsync;
    if (copy == nullptr) return -1;
    return copy(to_pointer(dst), to_pointer(src), count, memcpy_host_to_device, nullptr);
}

}  // namespace zelkio
