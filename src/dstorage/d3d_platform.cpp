#include "dstorage/d3d_platform.hpp"

#include <array>
#include <cstdio>

#include "common/diagnostics.hpp"
#include "dstorage/hresult.hpp"
#include "dstorage/utf16.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio::dstorage {

namespace {

constexpr std::uint32_t factory_staging_buffer_bytes = 256u << 20;
constexpr std::uint32_t submit_threads = 8;
constexpr queue_description reader_queue{8192, 1 /* high priority */, "fs_stream"};
const char* const dstorage_load_failure = "Failed to load dstorage.dll or dstoragecore.dll";

class d3d_file final : public stream_file {
public:
    d3d_file(win_api& api, win_object file) : api_(api), file_(file) {}
    ~d3d_file() override {
        api_.close_file(file_);
        api_.release(file_);
    }
    win_object object() const { return file_; }

private:
    win_api& api_;
    win_object file_;
};

class d3d_queue final : public stream_queue {
public:
    explicit d3d_queue(win_api& api) : api_(api) {}

    ~d3d_queue() override {
        for (int slot = 0; slot < staging_slot_count; ++slot) {
            if (external_[slot] != nullptr) {
                api_.cuda_destroy_external_memory(external_[slot]);
                external_[slot] = nullptr;
                mapped_[slot] = nullptr;
            }
            if (resources_[slot] != nullptr) api_.release(resources_[slot]);
            if (shared_[slot] != nullptr) api_.close_handle(shared_[slot]);
        }
        if (queue_ != nullptr) {
            api_.close_queue(queue_);
            api_.release(queue_);
        }
        if (fence_ != nullptr) api_.release(fence_);
    }

    // @return false after printing the line of the step that failed.
    bool build(win_object factory, win_object device) {
        hresult hr = api_.create_queue(factory, device, reader_queue, &queue_);
        if (failed(hr)) {
            queue_ = nullptr;
            print_line(stderr, "dstorage_stream_reader: CreateQueue failed hr=0x%08X\n", static_cast<unsigned>(hr));
            return false;
        }
        hr = api_.create_fence(device, &fence_);
        if (failed(hr)) {
            fence_ = nullptr;
            print_line(stderr, "dstorage_stream_reader: CreateFence failed hr=0x%08X\n", static_cast<unsigned>(hr));
            return false;
        }
        for (int slot = 0; slot < staging_slot_count; ++slot) {
            hr = api_.create_shared_buffer(device, staging_buffer_bytes, &resources_[slot]);
            if (failed(hr)) {
                resources_[slot] = nullptr;
                print_line(stderr, "dstorage_stream_reader: CreateCommittedResource[%d] failed hr=0x%08X\n", slot,
                           static_cast<unsigned>(hr));
                return false;
            }
            if (failed(api_.create_shared_handle(device, resources_[slot], &shared_[slot]))) {
                shared_[slot] = nullptr;
                print_line(stderr, "dstorage_stream_reader: CreateSharedHandle[%d] failed\n", slot);
                return false;
            }
            int rc = api_.cuda_import_shared_buffer(shared_[slot], staging_buffer_bytes, &external_[slot]);
            if (rc != 0) {
                external_[slot] = nullptr;
                print_line(stderr, "dstorage_stream_reader: cudaImportExternalMemory[%d] failed err=%d\n", slot, rc);
                return false;
            }
            rc = api_.cuda_map_buffer(external_[slot], staging_buffer_bytes, &mapped_[slot]);
            if (rc != 0) {
                mapped_[slot] = nullptr;
                print_line(stderr, "dstorage_stream_reader: cudaExternalMemoryGetMappedBuffer[%d] failed err=%d\n",
                           slot, rc);
                return false;
            }
        }
        return true;
    }

    void enqueue_read(const std::shared_ptr<stream_file>& file, std::uint64_t offset, std::uint32_t size,
                      int slot) override {
        api_.enqueue_read(queue_, static_cast<const d3d_file&>(*file).object(), offset, size, resources_[slot]);
    }

    void enqueue_signal(std::uint64_t value) override { api_.enqueue_signal(queue_, fence_, value); }

    void submit() override { api_.submit(queue_); }

    void wait_for(std::uint64_t value) override {
        if (api_.completed_value(fence_) >= value) return;
        const win_handle event = api_.create_event();
        api_.set_event_on_completion(fence_, value, event);
        if (event != nullptr) {
            api_.wait(event, wait_infinite);
            api_.close_handle(event);
        }
    }

    std::optional<std::int32_t> take_failure() override {
        const win_handle event = api_.error_event(queue_);
        if (event == nullptr || api_.wait(event, 0) != wait_object_0) return std::nullopt;
        hresult first = 0;
        if (api_.retrieve_error_record(queue_, &first) == 0) return std::nullopt;
        return first;
    }

    int copy_out(int slot, void* dst, std::uint32_t size) override {
        return api_.cuda_copy_device_to_device(dst, mapped_[slot], size);
    }

private:
    win_api& api_;
    std::array<win_object, staging_slot_count> resources_{};
    std::array<win_handle, staging_slot_count> shared_{};
    std::array<void*, staging_slot_count> external_{};
    std::array<void*, staging_slot_count> mapped_{};
    win_object queue_ = nullptr;
    win_object fence_ = nullptr;
};

}  // namespace

std::u16string join_library_path(const std::u16string& directory, const std::u16string& file_name) {
    if (directory.empty()) return file_name;
    if (directory.back() == u'\\' || directory.back() == u'/') return directory + file_name;
    return directory + u'\\' + file_name;
}

d3d_platform::~d3d_platform() {
    if (factory_ != nullptr) api_.release(factory_);
    if (device_ != nullptr) api_.release(device_);
}

void d3d_platform::replace(win_object& field, win_object object) {
    if (field != nullptr) api_.release(field);
    field = object;
}

std::string d3d_platform::setup(const setup_options& options) {
    if (std::string failure = load_dstorage(options.dll_dir); !failure.empty()) return failure;
    if (!api_.has_cuda_interop()) return "CUDA external memory functions not loaded";
    if (const int rc = api_.cuda_set_device(options.device_id); rc != 0) {
        return "cudaSetDevice failed: " + std::to_string(rc);
    }
    device_id_ = options.device_id;

    if (options.d3d12_device_address != 0) {
        win_object adopted = to_pointer(options.d3d12_device_address);
        api_.add_ref(adopted);
        replace(device_, adopted);
    } else if (std::string failure = create_device(); !failure.empty()) {
        return failure;
    }

    // DirectStorage takes its configuration only before the factory is first obtained.
    if (has_set_configuration_) api_.set_dstorage_configuration(submit_threads);
    win_object factory = nullptr;
    if (failed(api_.get_dstorage_factory(&factory)) || factory == nullptr) return "DStorageGetFactory failed";
    replace(factory_, factory);

    if (const hresult hr = api_.set_staging_buffer_size(factory_, factory_staging_buffer_bytes); failed(hr)) {
        return "SetStagingBufferSize(" + std::to_string(factory_staging_buffer_bytes) +
               ") failed: hr=" + hresult_text(hr);
    }
    return "";
}

std::string d3d_platform::load_dstorage(const std::string& utf8_dir) {
    // A directory that does not convert is taken as none: the loader's default search applies.
    const std::u16string directory = utf8_to_utf16(utf8_dir).value_or(u"");
    const std::uint32_t flags =
        directory.empty() ? load_search_default_dirs : load_search_dll_load_dir_and_default_dirs;
    if (api_.load_library(join_library_path(directory, u"dstoragecore.dll"), flags) == nullptr) {
        return dstorage_load_failure;
    }
    const win_handle dstorage = api_.load_library(join_library_path(directory, u"dstorage.dll"), flags);
    if (dstorage == nullptr || !api_.resolve(dstorage, win_entry::dstorage_get_factory)) return dstorage_load_failure;
    has_set_configuration_ = api_.resolve(dstorage, win_entry::dstorage_set_configuration1);
    return "";
}

std::string d3d_platform::create_device() {
    if (d3d12_module_ == nullptr) {
        d3d12_module_ = api_.load_library(u"d3d12.dll", load_search_system32);
        if (d3d12_module_ == nullptr) return "Failed to load d3d12.dll: " + std::to_string(api_.last_error());
    }
    if (dxgi_module_ == nullptr) {
        dxgi_module_ = api_.load_library(u"dxgi.dll", load_search_system32);
        if (dxgi_module_ == nullptr) return "Failed to load dxgi.dll: " + std::to_string(api_.last_error());
    }
    if (!api_.resolve(d3d12_module_, win_entry::d3d12_create_device))
        return "d3d12.dll does not export D3D12CreateDevice";
    if (!api_.resolve(dxgi_module_, win_entry::create_dxgi_factory1))
        return "dxgi.dll does not export CreateDXGIFactory1";

    win_object dxgi_factory = nullptr;
    if (failed(api_.create_dxgi_factory(&dxgi_factory)) || dxgi_factory == nullptr) return "CreateDXGIFactory1 failed";
    // The first hardware adapter; enumeration ends at DXGI_ERROR_NOT_FOUND (or any other failure).
    win_object adapter = nullptr;
    for (std::uint32_t index = 0;; ++index) {
        win_object candidate = nullptr;
        if (failed(api_.enum_adapters(dxgi_factory, index, &candidate)) || candidate == nullptr) break;
        if ((api_.adapter_flags(candidate) & dxgi_adapter_flag_software) == 0) {
            adapter = candidate;
            break;
        }
        api_.release(candidate);
    }
    api_.release(dxgi_factory);
    if (adapter == nullptr) return "No hardware D3D12 adapter found";

    win_object device = nullptr;
    const hresult hr = api_.create_device(adapter, d3d_feature_level_11_0, &device);
    api_.release(adapter);
    if (failed(hr) || device == nullptr) return "D3D12CreateDevice failed";
    replace(device_, device);
    return "";
}

std::shared_ptr<stream_file> d3d_platform::open_file(const std::string& utf8_path) {
    const std::optional<std::u16string> path = utf8_to_utf16(utf8_path);
    if (!path || path->empty() || factory_ == nullptr) return nullptr;
    win_object file = nullptr;
    if (failed(api_.open_file(factory_, *path, &file)) || file == nullptr) return nullptr;
    return std::make_shared<d3d_file>(api_, file);
}

std::unique_ptr<stream_queue> d3d_platform::create_queue() {
    api_.cuda_set_device(device_id_);
    auto queue = std::make_unique<d3d_queue>(api_);
    if (!queue->build(factory_, device_)) return nullptr;
    return queue;
}

}  // namespace zelkio::dstorage
