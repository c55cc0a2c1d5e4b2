// The streaming platform on Windows: DirectStorage reads into two D3D12 buffers shared with CUDA
// as external memory, and a device-to-device copy moves each into the destination. The logic is
// portable, written against win_api, so that tests run it on any machine over a scripted api.
#pragma once

#include "dstorage/platform.hpp"
#include "dstorage/win_api.hpp"

namespace zelkio::dstorage {

// Library directory joined with a file name: an empty directory gives the bare name, one ending
// in a backslash or slash gets the name appended, any other a backslash and the name.
std::u16string join_library_path(const std::u16string& directory, const std::u16string& file_name);

class d3d_platform final : public dstorage_platform {
public:
    explicit d3d_platform(win_api& api) : api_(api) {}
    ~d3d_platform() override;

    // Loads DirectStorage, binds the CUDA device, adopts or creates the D3D12 device, creates
    // the factory and sizes its staging buffer. @return "" or the failure text of the step.
    std::string setup(const setup_options& options) override;
    const void* device() const override { return device_; }
    const void* factory() const override { return factory_; }
    std::shared_ptr<stream_file> open_file(const std::string& utf8_path) override;
    std::unique_ptr<stream_queue> create_queue() override;

private:
    std::string load_dstorage(const std::string& utf8_dir);
    std::string create_device();
    // Stores `object` in `field`, releasing what the field held from an earlier attempt.
    void replace(win_object& field, win_object object);

    win_api& api_;
    std::int32_t device_id_ = 0;
    win_object device_ = nullptr;
    win_object factory_ = nullptr;
    win_handle d3d12_module_ = nullptr;  // loaded at most once and kept
    win_handle dxgi_module_ = nullptr;
    bool has_set_configuration_ = false;
};

}  // namespace zelkio::dstorage
