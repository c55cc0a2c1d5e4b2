#include "runtime/gpu_loader.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "common/diagnostics.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio {
namespace {

bool gpu_runtime_loaded = false;
bool gpu_runtime_is_hip = false;
bool cufile_found = false;
int cufile_version_found = 0;

bool init_log_enabled() { return std::getenv("ZELKIO_ENABLE_INIT_LOG") != nullptr; }

template <class Entry>
void resolve(void* library, const char* name, Entry& entry) {
    entry = reinterpret_cast<Entry>(dlsym(library, name));
}

struct runtime_names {
    const char* device_count;
    const char* memcpy;
    const char* memcpy_async;
    const char* device_synchronize;
    const char* host_alloc;
    const char* free_host;
    const char* pci_bus_id;
    const char* malloc;
    const char* free;
    const char* driver_get_version;
    const char* device_get_attribute;
    const char* set_device;
    const char* stream_create_with_flags;
    const char* stream_destroy;
    const char* stream_synchronize;
    const char* event_create_with_flags;
    const char* event_record;
    const char* event_synchronize;
    const char* event_destroy;
};

constexpr runtime_names cuda_names{"cudaGetDeviceCount",
                                   "cudaMemcpy",
                                   "cudaMemcpyAsync",
                                   "cudaDeviceSynchronize",
                                   "cudaHostAlloc",
                                   "cudaFreeHost",
                                   "cudaDeviceGetPCIBusId",
                                   "cudaMalloc",
                                   "cudaFree",
                                   "cudaDriverGetVersion",
                                   "cudaDeviceGetAttribute",
                                   "cudaSetDevice",
                                   "cudaStreamCreateWithFlags",
                                   "cudaStreamDestroy",
                                   "cudaStreamSynchronize",
                                   "cudaEventCreateWithFlags",
                                   "cudaEventRecord",
                                   "cudaEventSynchronize",
                                   "cudaEventDestroy"};
constexpr runtime_names hip_names{"hipGetDeviceCount",
                                  "hipMemcpy",
                                  "hipMemcpyAsync",
                                  "hipDeviceSynchronize",
                                  "hipHostMalloc",
                                  "hipHostFree",
                                  "hipDeviceGetPCIBusId",
                                  "hipMalloc",
                                  "hipFree",
                                  "hipDriverGetVersion",
                                  "hipDeviceGetAttribute",
                                  "hipSetDevice",
                                  "hipStreamCreateWithFlags",
                                  "hipStreamDestroy",
                                  "hipStreamSynchronize",
                                  "hipEventCreateWithFlags",
                                  "hipEventRecord",
                                  "hipEventSynchronize",
                                  "hipEventDestroy"};

bool has_required_entries(const runtime_function_table& t) {
    return t.cudaMemcpy && t.cudaDeviceSynchronize && t.cudaHostAlloc && t.cudaFreeHost && t.cudaDeviceGetPCIBusId &&
           t.cudaMalloc && t.cudaFree && t.cudaDriverGetVersion && t.cudaDeviceGetAttribute && t.cudaSetDevice;
}

// @return whether the runtime in `library_name` was taken into gpu_runtime_functions.
bool try_load(const char* library_name, bool is_hip, bool log) {
    // Never closed: entries stored from this library (even by a failed attempt) must stay
    // callable for the rest of the process.
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        if (log) print_line(stderr, "[DEBUG] %s is not installed. fallback\n", library_name);
        return false;
    }
    const runtime_names& names = is_hip ? hip_names : cuda_names;
    int (*get_device_count)(int*) = nullptr;
    resolve(library, names.device_count, get_device_count);
    if (get_device_count == nullptr) {
        if (log) print_line(stderr, "[DEBUG] No %s in %s, fallback!\n", names.device_count, library_name);
        return false;
    }
    int count = 0;
    if (get_device_count(&count) != 0) count = 0;
    if (log) print_line(stderr, "[DEBUG] %s: device count=%d\n", library_name, count);
    if (count == 0) return false;

    runtime_function_table& t = gpu_runtime_functions;
    resolve(library, names.memcpy, t.cudaMemcpy);
    resolve(library, names.memcpy_async, t.cudaMemcpyAsync);
    resolve(library, names.device_synchronize, t.cudaDeviceSynchronize);
    resolve(library, names.host_alloc, t.cudaHostAlloc);
    resolve(library, names.free_host, t.cudaFreeHost);
    resolve(library, names.pci_bus_id, t.cudaDeviceGetPCIBusId);
    resolve(library, names.malloc, t.cudaMalloc);
    resolve(library, names.free, t.cudaFree);
    resolve(library, names.driver_get_version, t.cudaDriverGetVersion);
    resolve(library, names.device_get_attribute, t.cudaDeviceGetAttribute);
    resolve(library, names.set_device, t.cudaSetDevice);
    resolve(library, names.stream_create_with_flags, t.cudaStreamCreateWithFlags);
    resolve(library, names.stream_destroy, t.cudaStreamDestroy);
    resolve(library, names.stream_synchronize, t.cudaStreamSynchronize);
    resolve(library, names.event_create_with_flags, t.cudaEventCreateWithFlags);
    resolve(library, names.event_record, t.cudaEventRecord);
    resolve(library, names.event_synchronize, t.cudaEventSynchronize);
    resolve(library, names.event_destroy, t.cudaEventDestroy);
    if (is_hip) {
        t.cudaImportExternalMemory = nullptr;
        t.cudaExternalMemoryGetMappedBuffer = nullptr;
        t.cudaDestroyExternalMemory = nullptr;
    } else {
        resolve(library, "cudaImportExternalMemory", t.cudaImportExternalMemory);
        resolve(library, "cudaExternalMemoryGetMappedBuffer", t.cudaExternalMemoryGetMappedBuffer);
        resolve(library, "cudaDestroyExternalMemory", t.cudaDestroyExternalMemory);
    }

    if (!has_required_entries(t)) {
        if (log) print_line(stderr, "[DEBUG] %s missing required GPU functions. fallback\n", library_name);
        return false;
    }
    if (log) print_line(stderr, "[DEBUG] loaded: %s (hip=%d)\n", library_name, is_hip ? 1 : 0);
    gpu_runtime_loaded = true;
    gpu_runtime_is_hip = is_hip;
    return true;
}

void install_host_fallbacks() {
    runtime_function_table& t = gpu_runtime_functions;
    const runtime_function_table& host = host_runtime_functions;
    t.cudaMemcpy = host.cudaMemcpy;
    t.cudaDeviceSynchronize = host.cudaDeviceSynchronize;
    t.cudaSetDevice = host.cudaSetDevice;
    t.cudaHostAlloc = host.cudaHostAlloc;
    t.cudaFreeHost = host.cudaFreeHost;
    t.cudaDeviceGetPCIBusId = host.cudaDeviceGetPCIBusId;
    t.cudaImportExternalMemory = nullptr;
    t.cudaExternalMemoryGetMappedBuffer = nullptr;
    t.cudaDestroyExternalMemory = nullptr;
    t.cudaStreamCreateWithFlags = nullptr;
    t.cudaStreamDestroy = nullptr;
    t.cudaStreamSynchronize = nullptr;
    t.cudaEventCreateWithFlags = nullptr;
    t.cudaEventRecord = nullptr;
    t.cudaEventSynchronize = nullptr;
    t.cudaEventDestroy = nullptr;
}

void install_host_cufile_entries() {
    runtime_function_table& t = gpu_runtime_functions;
    const runtime_function_table& host = host_runtime_functions;
    t.cuFileDriverOpen = host.cuFileDriverOpen;
    t.cuFileDriverClose = host.cuFileDriverClose;
    t.cuFileBufRegister = host.cuFileBufRegister;
    t.cuFileBufDeregister = host.cuFileBufDeregister;
    t.cuFileHandleRegister = host.cuFileHandleRegister;
    t.cuFileHandleDeregister = host.cuFileHandleDeregister;
    t.cuFileRead = nullptr;
}

}  // namespace

bool runtime_is_hip() { return gpu_runtime_is_hip; }

void load_library_functions(const std::string& cudart_lib_name) {
    const bool log = init_log_enabled();
    if (!cudart_lib_name.empty()) {
        const bool is_hip = cudart_lib_name.find("hip") != std::string::npos;
        try_load(cudart_lib_name.c_str(), is_hip, log);
    } else if (!try_load("libcudart.so", false, log)) {
        try_load("libamdhip64.so", true, log);
    }
    if (!gpu_runtime_loaded) install_host_fallbacks();
    cufile_found = false;
    install_host_cufile_entries();
}

bool is_cuda_found() { return gpu_runtime_loaded && !gpu_runtime_is_hip; }
bool is_hip_found() { return gpu_runtime_loaded && gpu_runtime_is_hip; }
bool is_cufile_found() { return cufile_found; }
int cufile_version() { return cufile_version_found; }

}  // namespace zelkio
