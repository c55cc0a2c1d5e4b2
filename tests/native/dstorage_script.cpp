// A scripted Windows for the DirectStorage platform logic: runs d3d_platform over a win_api that
// records every call as a line on standard output (with the logic's own error lines, in order)
// and answers as the script on standard input says. Script lines:
//   adapters <flags>...            adapters in enumeration order (default: one hardware adapter)
//   fail <call> <code> [<which>]   the call fails with <code>; <which> is the call's number (from 1)
//                                  or a text its subject ends with; without it every call fails
//   missing <entry>                GetProcAddress finds no such entry
//   no-interop | no-error-event | eager-fence
//   init <device> <device address> <directory or ->
//   reader | is-ready | open <path> | read <file offset> <bytes> <destination> | hresult
//   close-reader | close-file
// Numbers may be decimal or 0x hexadecimal. Each command prints "<command> -> <result>"; "end"
// separates the script from the teardown.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dstorage/d3d_platform.hpp"
#include "dstorage/dstorage_state.hpp"
#include "dstorage/hresult.hpp"
#include "dstorage/stream_reader.hpp"

using namespace zelkio::dstorage;

namespace {

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::uint64_t number(const std::string& text) { return std::stoull(text, nullptr, 0); }

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

const char* entry_name(win_entry entry) {
    switch (entry) {
        case win_entry::dstorage_get_factory:
            return "DStorageGetFactory";
        case win_entry::dstorage_set_configuration1:
            return "DStorageSetConfiguration1";
        case win_entry::d3d12_create_device:
            return "D3D12CreateDevice";
        case win_entry::create_dxgi_factory1:
            return "CreateDXGIFactory1";
    }
    return "?";
}

class scripted_api final : public win_api {
public:
    struct failure {
        std::int64_t code;
        std::string which;  // "" for every call
    };
    std::multimap<std::string, failure> failures;
    std::vector<std::string> missing;
    std::vector<std::uint32_t> adapters{0};
    bool interop = true;
    bool has_error_event = true;
    bool eager_fence = false;

    // Objects are small numbers standing for addresses; their names appear in the trace.
    win_object make(const std::string& name) {
        names_.push_back(name);
        return reinterpret_cast<win_object>(static_cast<std::uintptr_t>(names_.size()) << 4);
    }
    std::string name(const void* object) const {
        const auto index = (reinterpret_cast<std::uintptr_t>(object) >> 4);
        if (object == nullptr) return "null";
        if (index == 0 || index > names_.size()) return hex(reinterpret_cast<std::uintptr_t>(object));
        return names_[index - 1];
    }

    // Counts the call; @return the scripted failure code for this call, if any.
    std::optional<std::int64_t> fails(const std::string& call, const std::string& subject = "") {
        const std::uint64_t count = ++calls_[call];
        const auto [first, last] = failures.equal_range(call);
        for (auto it = first; it != last; ++it) {
            const std::string& which = it->second.which;
            const bool is_number = !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
            if (which.empty() || (is_number && number(which) == count) ||
                (!is_number && subject.size() >= which.size() &&
                 subject.compare(subject.size() - which.size(), which.size(), which) == 0)) {
                return it->second.code;
            }
        }
        return std::nullopt;
    }

    static void trace(const std::string& line) { std::printf("%s\n", line.c_str()); }

    hresult result(const std::string& call, const std::string& line, win_object* out, const std::string& name,
                   const std::string& subject = "") {
        if (const auto code = fails(call, subject)) {
            *out = nullptr;
            trace(line + " -> " + hex(static_cast<std::uint32_t>(*code)));
            return static_cast<hresult>(*code);
        }
        *out = make(name);
        trace(line + " -> " + name);
        return 0;
    }

    win_handle load_library(const std::u16string& path, std::uint32_t flags) override {
        const std::string text = narrow(path);
        const std::string line = "LoadLibraryExW " + text + " " + hex(flags);
        if (const auto code = fails("LoadLibraryExW", text)) {
            last_error_ = static_cast<std::uint32_t>(*code);
            trace(line + " -> null");
            return nullptr;
        }
        const std::string base =
            text.substr(text.find_last_of("\\/") == std::string::npos ? 0 : text.find_last_of("\\/") + 1);
        win_handle module = make(base);
        trace(line + " -> " + base);
        return module;
    }
    std::uint32_t last_error() override { return last_error_; }
    bool resolve(win_handle module, win_entry entry) override {
        const std::string name_text = entry_name(entry);
        bool found = true;
        for (const std::string& m : missing) found = found && m != name_text;
        trace("GetProcAddress " + name(module) + " " + name_text + (found ? "" : " -> null"));
        return found;
    }

    hresult get_dstorage_factory(win_object* factory) override {
        return result("DStorageGetFactory", "DStorageGetFactory", factory, "factory");
    }
    void set_dstorage_configuration(std::uint32_t threads) override {
        trace("DStorageSetConfiguration1 NumSubmitThreads=" + std::to_string(threads));
    }
    hresult create_dxgi_factory(win_object* factory) override {
        return result("CreateDXGIFactory1", "CreateDXGIFactory1", factory, "dxgi-factory");
    }
    hresult create_device(win_object adapter, std::uint32_t level, win_object* device) override {
        return result("D3D12CreateDevice", "D3D12CreateDevice " + name(adapter) + " " + hex(level), device, "device");
    }
    hresult enum_adapters(win_object, std::uint32_t index, win_object* adapter) override {
        const std::string line = "EnumAdapters1 " + std::to_string(index);
        if (index >= adapters.size()) {
            *adapter = nullptr;
            trace(line + " -> " + hex(static_cast<std::uint32_t>(dxgi_error_not_found)));
            return dxgi_error_not_found;
        }
        *adapter = make("adapter" + std::to_string(index));
        trace(line + " -> " + name(*adapter));
        return 0;
    }
    std::uint32_t adapter_flags(win_object adapter) override {
        const std::uint32_t flags = adapters[std::stoul(name(adapter).substr(7))];
        trace("GetDesc1 " + name(adapter) + " -> flags=" + std::to_string(flags));
        return flags;
    }
    void add_ref(win_object object) override { trace("AddRef " + name(object)); }
    void release(win_object object) override { trace("Release " + name(object)); }

    hresult set_staging_buffer_size(win_object factory, std::uint32_t size) override {
        const std::string line = "SetStagingBufferSize " + std::to_string(size);
        const auto code = fails("SetStagingBufferSize");
        trace(line + (code ? " -> " + hex(static_cast<std::uint32_t>(*code)) : ""));
        return code ? static_cast<hresult>(*code) : 0;
    }
    hresult open_file(win_object, const std::u16string& path, win_object* file) override {
        return result("OpenFile", "OpenFile " + narrow(path), file, "file" + std::to_string(++files_), narrow(path));
    }
    void close_file(win_object file) override { trace("IDStorageFile::Close " + name(file)); }
    hresult create_queue(win_object factory, win_object device, const queue_description& d,
                         win_object* queue) override {
        return result("CreateQueue",
                      "CreateQueue " + name(device) + " capacity=" + std::to_string(d.capacity) +
                          " priority=" + std::to_string(d.priority) + " name=" + d.name,
                      queue, "queue");
    }
    hresult create_fence(win_object device, win_object* fence) override {
        return result("CreateFence", "CreateFence " + name(device) + " 0", fence, "fence");
    }
    hresult create_shared_buffer(win_object device, std::uint64_t width, win_object* resource) override {
        return result("CreateCommittedResource",
                      "CreateCommittedResource " + name(device) + " width=" + std::to_string(width), resource,
                      "resource" + std::to_string(++resources_));
    }
    hresult create_shared_handle(win_object, win_object resource, win_handle* handle) override {
        return result("CreateSharedHandle", "CreateSharedHandle " + name(resource), handle, "shared-" + name(resource));
    }

    void enqueue_read(win_object, win_object file, std::uint64_t offset, std::uint32_t size,
                      win_object resource) override {
        trace("EnqueueRequest " + name(file) + " offset=" + std::to_string(offset) + " size=" + std::to_string(size) +
              " -> " + name(resource));
        // A failed request shows in the error record once the fence passes the next signal.
        if (const auto code = fails("EnqueueRequest"))
            failing_.push_back({enqueued_signal_ + 1, static_cast<hresult>(*code)});
    }
    void enqueue_signal(win_object, win_object fence, std::uint64_t value) override {
        trace("EnqueueSignal " + name(fence) + " " + std::to_string(value));
        enqueued_signal_ = value;
    }
    void submit(win_object) override {
        trace("Submit");
        submitted_signal_ = enqueued_signal_;
        if (eager_fence) completed_ = submitted_signal_;
    }
    win_handle error_event(win_object) override {
        if (!has_error_event) return nullptr;
        if (error_event_ == nullptr) error_event_ = make("error-event");
        return error_event_;
    }
    std::uint32_t retrieve_error_record(win_object, hresult* first) override {
        const std::uint32_t count = failure_count();
        *first = count > 0 ? failing_.front().code : 0;
        trace("RetrieveErrorRecord -> count=" + std::to_string(count) +
              " first=" + hex(static_cast<std::uint32_t>(*first)));
        return count;
    }
    void close_queue(win_object queue) override { trace("IDStorageQueue::Close " + name(queue)); }

    std::uint64_t completed_value(win_object) override { return completed_; }
    hresult set_event_on_completion(win_object, std::uint64_t value, win_handle event) override {
        trace("SetEventOnCompletion " + std::to_string(value) + " " + name(event));
        if (value <= submitted_signal_) completed_ = value;
        return 0;
    }
    win_handle create_event() override {
        win_handle event = make("event" + std::to_string(++events_));
        trace("CreateEventA -> " + name(event));
        return event;
    }
    // The error event is signalled once a request failed; every other event when waited on.
    std::uint32_t wait(win_handle handle, std::uint32_t milliseconds) override {
        const bool signalled = handle != error_event_ || failure_count() > 0;
        if (handle != error_event_) trace("WaitForSingleObject " + name(handle) + " " + hex(milliseconds));
        return signalled ? wait_object_0 : 0x102;
    }
    void close_handle(win_handle handle) override { trace("CloseHandle " + name(handle)); }

    bool has_cuda_interop() override { return interop; }
    int cuda_set_device(std::int32_t device) override {
        const auto code = fails("cudaSetDevice");
        trace("cudaSetDevice " + std::to_string(device) + (code ? " -> " + std::to_string(*code) : ""));
        return code ? static_cast<int>(*code) : 0;
    }
    int cuda_import_shared_buffer(win_handle handle, std::uint64_t size, void** external) override {
        const auto code = fails("cudaImportExternalMemory");
        *external = code ? nullptr : make("extmem-" + name(handle).substr(7));
        trace("cudaImportExternalMemory " + name(handle) + " size=" + std::to_string(size) + " -> " +
              (code ? std::to_string(*code) : name(*external)));
        return code ? static_cast<int>(*code) : 0;
    }
    int cuda_map_buffer(void* external, std::uint64_t size, void** address) override {
        const auto code = fails("cudaExternalMemoryGetMappedBuffer");
        *address = code ? nullptr : make("mapped-" + name(external).substr(7));
        trace("cudaExternalMemoryGetMappedBuffer " + name(external) + " size=" + std::to_string(size) + " -> " +
              (code ? std::to_string(*code) : name(*address)));
        return code ? static_cast<int>(*code) : 0;
    }
    int cuda_destroy_external_memory(void* external) override {
        trace("cudaDestroyExternalMemory " + name(external));
        return 0;
    }
    int cuda_copy_device_to_device(void* dst, const void* src, std::uint64_t size) override {
        const auto code = fails("cudaMemcpy");
        trace("cudaMemcpy " + hex(reinterpret_cast<std::uintptr_t>(dst)) + " " + name(src) + " " +
              std::to_string(size) + " kind=3" + (code ? " -> " + std::to_string(*code) : ""));
        return code ? static_cast<int>(*code) : 0;
    }

private:
    struct failed_request {
        std::uint64_t visible_at;  // fence value
        hresult code;
    };
    std::uint32_t failure_count() const {
        std::uint32_t count = 0;
        for (const failed_request& f : failing_) count += f.visible_at <= completed_ ? 1 : 0;
        return count;
    }

    std::vector<std::string> names_;
    std::map<std::string, std::uint64_t> calls_;
    std::uint32_t last_error_ = 0;
    int files_ = 0, resources_ = 0, events_ = 0;
    std::vector<failed_request> failing_;
    std::uint64_t enqueued_signal_ = 0, submitted_signal_ = 0, completed_ = 0;
    win_handle error_event_ = nullptr;
};

}  // namespace

int main() {
    // One stream, in order: the trace and the logic's error lines.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(STDOUT_FILENO, STDERR_FILENO);

    scripted_api api;
    d3d_platform platform(api);
    dstorage_state state(platform);
    dstorage_file_handle file(state);
    std::unique_ptr<dstorage_stream_reader> reader;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command)) continue;
        if (command == "adapters") {
            api.adapters.clear();
            for (std::string flags; words >> flags;) api.adapters.push_back(static_cast<std::uint32_t>(number(flags)));
        } else if (command == "fail") {
            std::string call, code, which;
            words >> call >> code >> which;
            api.failures.insert({call, {static_cast<std::int64_t>(number(code)), which}});
        } else if (command == "missing") {
            std::string entry;
            words >> entry;
            api.missing.push_back(entry);
        } else if (command == "no-interop") {
            api.interop = false;
        } else if (command == "no-error-event") {
            api.has_error_event = false;
        } else if (command == "eager-fence") {
            api.eager_fence = true;
        } else if (command == "init") {
            std::string device, address, directory;
            words >> device >> address >> directory;
            const std::string text = state.init(
                {static_cast<std::int32_t>(number(device)), number(address), directory == "-" ? "" : directory});
            std::printf("init -> %s\n", text.c_str());
        } else if (command == "reader") {
            reader = std::make_unique<dstorage_stream_reader>(state);
            std::printf("reader -> %s\n", reader->is_ready() ? "ready" : "not ready");
        } else if (command == "is-ready") {
            std::printf("is-ready -> %s\n", reader->is_ready() ? "true" : "false");
        } else if (command == "open") {
            std::string path;
            words >> path;
            std::printf("open -> %s\n", file.open(path == "-" ? "" : path) ? "true" : "false");
        } else if (command == "read") {
            std::string offset, bytes, dst;
            words >> offset >> bytes >> dst;
            std::printf("read -> %lld\n",
                        static_cast<long long>(reader->read_to_cuda(file, number(dst), number(offset), number(bytes))));
        } else if (command == "hresult") {
            std::printf("hresult -> %s\n", hresult_text(reader->last_hresult()).c_str());
        } else if (command == "close-reader") {
            reader->close();
            std::printf("close-reader\n");
        } else if (command == "close-file") {
            file.close();
            std::printf("close-file\n");
        } else {
            std::fprintf(stderr, "unknown script line: %s\n", line.c_str());
            return 2;
        }
    }
    // What follows is the teardown: handle, reader, state, platform.
    std::printf("end\n");
    return 0;
}
