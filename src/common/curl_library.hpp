// The HTTP transport library, loaded when the first remote object is opened: the few entry points
// and constants of its easy interface that remote reads use, declared here so that builds need
// none of its files and machines without it still load local files.
#pragma once

#include <cstddef>

namespace zelkio::curl {

struct easy_handle;  // opaque to callers
struct header_list {
    char* data;
    header_list* next;
};

using write_callback = std::size_t (*)(char* bytes, std::size_t size, std::size_t count, void* context);

// Option numbers: a kind base (long, pointer, function, 64-bit) plus an index.
enum option : int {
    opt_write_data = 10001,
    opt_url = 10002,
    opt_error_buffer = 10010,
    opt_low_speed_limit = 19,
    opt_low_speed_time = 20,
    opt_http_header = 10023,
    opt_header_data = 10029,
    opt_no_progress = 43,
    opt_follow_location = 52,
    opt_ca_info = 10065,
    opt_http_version = 84,
    opt_no_signal = 99,
    opt_timeout_ms = 155,
    opt_connect_timeout_ms = 156,
    opt_write_function = 20011,
    opt_header_function = 20079,
    opt_tcp_keepalive = 213,
    opt_buffer_size = 98,
};

enum info : int {
    info_response_code = 0x200000 + 2,
};

inline constexpr long http_version_1_1 = 2;
inline constexpr long global_default = 3;
inline constexpr int ok = 0;
inline constexpr std::size_t error_buffer_size = 256;

struct function_table {
    int (*global_init)(long flags) = nullptr;
    easy_handle* (*easy_init)() = nullptr;
    int (*easy_setopt)(easy_handle* handle, int option, ...) = nullptr;
    int (*easy_perform)(easy_handle* handle) = nullptr;
    int (*easy_getinfo)(easy_handle* handle, int info, ...) = nullptr;
    void (*easy_cleanup)(easy_handle* handle) = nullptr;
    const char* (*easy_strerror)(int code) = nullptr;
    header_list* (*slist_append)(header_list* list, const char* text) = nullptr;
    void (*slist_free_all)(header_list* list) = nullptr;
};

// The table, loading the library on first use (thread-safe; once per process).
// @throws std::runtime_error naming the library when it cannot be loaded or lacks an entry point.
const function_table& library();

}  // namespace zelkio::curl
