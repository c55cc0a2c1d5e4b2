// The real Windows operations under the DirectStorage platform: thin calls into DirectStorage,
// D3D12, DXGI, Win32 and the CUDA interop entries of the GPU runtime table. Built on Windows only.
#include <dxgi.h>

#include <string>

#include "dstorage/d3d_platform.hpp"
#include "dstorage/dstorage_state.hpp"
#include "dstorage/win_api.hpp"
#include "dstorage/windows_dstorage_abi.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio::dstorage {

namespace {

using namespace abi;

template <class T>
T* as(win_object object) {
    return static_cast<T*>(object);
}

const WCHAR* wide(const std::u16string& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

// GetProcAddress's result as the entry's own type (null when the module does not export it).
template <class Function>
Function entry_point(win_handle module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name)));
}

class windows_api final : public win_api {
public:
    win_handle load_library(const std::u16string& path, std::uint32_t flags) override {
        return LoadLibraryExW(wide(path), nullptr, flags);
    }
    std::uint32_t last_error() override { return GetLastError(); }

    bool resolve(win_handle module, win_entry entry) override {
        switch (entry) {
            case win_entry::dstorage_get_factory:
                get_factory_ = entry_point<DStorageGetFactoryFn>(module, "DStorageGetFactory");
                return get_factory_ != nullptr;
            case win_entry::dstorage_set_configuration1:
                set_configuration1_ = entry_point<DStorageSetConfiguration1Fn>(module, "DStorageSetConfiguration1");
                return set_configuration1_ != nullptr;
            case win_entry::d3d12_create_device:
                create_device_ = entry_point<PFN_D3D12_CREATE_DEVICE>(module, "D3D12CreateDevice");
                return create_device_ != nullptr;
            case win_entry::create_dxgi_factory1:
                create_dxgi_factory1_ = entry_point<create_dxgi_factory1_fn>(module, "CreateDXGIFactory1");
                return create_dxgi_factory1_ != nullptr;
        }
        return false;
    }

    hresult get_dstorage_factory(win_object* factory) override { return get_factory_(IID_IDStorageFactory, factory); }
    void set_dstorage_configuration(std::uint32_t submit_threads) override {
        DSTORAGE_CONFIGURATION1 configuration{};
        configuration.NumSubmitThreads = submit_threads;
        set_configuration1_(&configuration);
    }
    hresult create_dxgi_factory(win_object* factory) override {
        return create_dxgi_factory1_(__uuidof(IDXGIFactory1), factory);
    }
    hresult create_device(win_object adapter, std::uint32_t feature_level, win_object* device) override {
        return create_device_(as<IUnknown>(adapter), static_cast<D3D_FEATURE_LEVEL>(feature_level),
                              __uuidof(ID3D12Device), device);
    }

    hresult enum_adapters(win_object factory, std::uint32_t index, win_object* adapter) override {
        IDXGIAdapter1* found = nullptr;
        const hresult hr = as<IDXGIFactory1>(factory)->EnumAdapters1(index, &found);
        *adapter = found;
        return hr;
    }
    std::uint32_t adapter_flags(win_object adapter) override {
        DXGI_ADAPTER_DESC1 description{};
        if (FAILED(as<IDXGIAdapter1>(adapter)->GetDesc1(&description))) return dxgi_adapter_flag_software;
        return description.Flags;
    }
    void add_ref(win_object object) override { as<IUnknown>(object)->AddRef(); }
    void release(win_object object) override { as<IUnknown>(object)->Release(); }

    hresult set_staging_buffer_size(win_object factory, std::uint32_t size) override {
        return as<IDStorageFactory>(factory)->SetStagingBufferSize(size);
    }
    hresult open_file(win_object factory, const std::u16string& path, win_object* file) override {
        return as<IDStorageFactory>(factory)->OpenFile(wide(path), IID_IDStorageFile, file);
    }
    void close_file(win_object file) override { as<IDStorageFile>(file)->Close(); }

    hresult create_queue(win_object factory, win_object device, const queue_description& description,
                         win_object* queue) override {
        DSTORAGE_QUEUE_DESC desc{};
        desc.SourceType = DSTORAGE_REQUEST_SOURCE_FILE;
        desc.Capacity = description.capacity;
        desc.Priority = static_cast<DSTORAGE_PRIORITY>(description.priority);
        desc.Name = description.name;
        desc.Device = as<ID3D12Device>(device);
        return as<IDStorageFactory>(factory)->CreateQueue(&desc, IID_IDStorageQueue, queue);
    }
    hresult create_fence(win_object device, win_object* fence) override {
        return as<ID3D12Device>(device)->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), fence);
    }
    hresult create_shared_buffer(win_object device, std::uint64_t width, win_object* resource) override {
        D3D12_HEAP_PROPERTIES heap{};
        heap.Type = D3D12_HEAP_TYPE_DEFAULT;
        D3D12_RESOURCE_DESC desc{};
        desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        desc.Width = width;
        desc.Height = 1;
        desc.DepthOrArraySize = 1;
        desc.MipLevels = 1;
        desc.Format = DXGI_FORMAT_UNKNOWN;
        desc.SampleDesc.Count = 1;
        desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
        desc.Flags = D3D12_RESOURCE_FLAG_NONE;
        return as<ID3D12Device>(device)->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_SHARED, &desc,
                                                                 D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                                 __uuidof(ID3D12Resource), resource);
    }
    hresult create_shared_handle(win_object device, win_object resource, win_handle* handle) override {
        HANDLE shared = nullptr;
        const hresult hr = as<ID3D12Device>(device)->CreateSharedHandle(as<ID3D12Resource>(resource), nullptr,
                                                                        GENERIC_ALL, nullptr, &shared);
        *handle = shared;
        return hr;
    }

    void enqueue_read(win_object queue, win_object file, std::uint64_t offset, std::uint32_t size,
                      win_object resource) override {
        DSTORAGE_REQUEST request{};
        request.Options.CompressionFormat = DSTORAGE_COMPRESSION_FORMAT_NONE;
        request.Options.SourceType = DSTORAGE_REQUEST_SOURCE_FILE;
        request.Options.DestinationType = DSTORAGE_REQUEST_DESTINATION_BUFFER;
        request.Source.File = {as<IDStorageFile>(file), offset, size};
        request.Destination.Buffer = {as<ID3D12Resource>(resource), 0, size};
        request.UncompressedSize = size;
        as<IDStorageQueue>(queue)->EnqueueRequest(&request);
    }
    void enqueue_signal(win_object queue, win_object fence, std::uint64_t value) override {
        as<IDStorageQueue>(queue)->EnqueueSignal(as<ID3D12Fence>(fence), value);
    }
    void submit(win_object queue) override { as<IDStorageQueue>(queue)->Submit(); }
    win_handle error_event(win_object queue) override { return as<IDStorageQueue>(queue)->GetErrorEvent(); }
    std::uint32_t retrieve_error_record(win_object queue, hresult* first) override {
        DSTORAGE_ERROR_RECORD record{};
        as<IDStorageQueue>(queue)->RetrieveErrorRecord(&record);
        *first = record.FirstFailureHResult;
        return record.FailureCount;
    }
    void close_queue(win_object queue) override { as<IDStorageQueue>(queue)->Close(); }

    std::uint64_t completed_value(win_object fence) override { return as<ID3D12Fence>(fence)->GetCompletedValue(); }
    hresult set_event_on_completion(win_object fence, std::uint64_t value, win_handle event) override {
        return as<ID3D12Fence>(fence)->SetEventOnCompletion(value, static_cast<HANDLE>(event));
    }
    win_handle create_event() override { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }
    std::uint32_t wait(win_handle handle, std::uint32_t milliseconds) override {
        return WaitForSingleObject(static_cast<HANDLE>(handle), milliseconds);
    }
    void close_handle(win_handle handle) override { CloseHandle(static_cast<HANDLE>(handle)); }

    bool has_cuda_interop() override {
        const runtime_function_table& t = gpu_runtime_functions;
        return t.cudaSetDevice && t.cudaImportExternalMemory && t.cudaExternalMemoryGetMappedBuffer &&
               t.cudaDestroyExternalMemory;
    }
    int cuda_set_device(std::int32_t device) override {
        return gpu_runtime_functions.cudaSetDevice ? gpu_runtime_functions.cudaSetDevice(device) : -1;
    }
    int cuda_import_shared_buffer(win_handle handle, std::uint64_t size, void** external_memory) override {
        cuda_external_memory_handle_desc desc{};
        desc.type = cuda_external_memory_handle_type_d3d12_resource;
        desc.handle.win32.handle = handle;
        desc.size = size;
        desc.flags = cuda_external_memory_dedicated;
        return gpu_runtime_functions.cudaImportExternalMemory(external_memory, &desc);
    }
    int cuda_map_buffer(void* external_memory, std::uint64_t size, void** device_address) override {
        cuda_external_memory_buffer_desc desc{};
        desc.size = size;
        return gpu_runtime_functions.cudaExternalMemoryGetMappedBuffer(device_address, external_memory, &desc);
    }
    int cuda_destroy_external_memory(void* external_memory) override {
        return gpu_runtime_functions.cudaDestroyExternalMemory(external_memory);
    }
    int cuda_copy_device_to_device(void* dst, const void* src, std::uint64_t size) override {
        return gpu_runtime_functions.cudaMemcpy(dst, src, size, memcpy_device_to_device);
    }

private:
    using create_dxgi_factory1_fn = HRESULT(WINAPI*)(REFIID riid, void** factory);

    DStorageGetFactoryFn get_factory_ = nullptr;
    DStorageSetConfiguration1Fn set_configuration1_ = nullptr;
    PFN_D3D12_CREATE_DEVICE create_device_ = nullptr;
    create_dxgi_factory1_fn create_dxgi_factory1_ = nullptr;
};

}  // namespace

dstorage_platform& native_dstorage_platform() {
    // Never torn down: the process-wide state refers to it until the process ends.
    static auto* api = new windows_api();
    static auto* platform = new d3d_platform(*api);
    return *platform;
}

}  // namespace zelkio::dstorage
