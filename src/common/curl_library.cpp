#include "common/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace zelkio::curl {
namespace {

constexpr const char* library_name = "libcurl.so.4";

template <class Function>
void bind(void* library, const char* name, Function& entry) {
    entry = reinterpret_cast<Function>(dlsym(library, name));
    if (entry == nullptr) {
        throw std::runtime_error(std::string(library_name) + " has no " + name);
    }
}

function_table load() {
    // Kept for the life of the process: handles made from it may live until exit.
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error(std::string("remote files need ") + library_name +
                                 " (Debian package libcurl4), which cannot be loaded: " + (why ? why : "not found"));
    }
    function_table table;
    bind(library, "curl_global_init", table.global_init);
    bind(library, "curl_easy_init", table.easy_init);
    bind(library, "curl_easy_setopt", table.easy_setopt);
    bind(library, "curl_easy_perform", table.easy_perform);
    bind(library, "curl_easy_getinfo", table.easy_getinfo);
    bind(library, "curl_easy_cleanup", table.easy_cleanup);
    bind(library, "curl_easy_strerror", table.easy_strerror);
    bind(library, "curl_slist_append", table.slist_append);
    bind(library, "curl_slist_free_all", table.slist_free_all);
    if (table.global_init(global_default) != ok) throw std::runtime_error("curl_global_init failed");
    return table;
}

}  // namespace

const function_table& library() {
    // A failed load is retried by the next call (call_once rethrows and stays unset).
    static std::once_flag once;
    static function_table table;
    std::call_once(once, [] { table = load(); });
    return table;
}

}  // namespace zelkio::curl
