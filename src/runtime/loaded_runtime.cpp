#include "runtime/loaded_runtime.hpp"

#include <dlfcn.h>
#include <link.h>

namespace zelkio {
namespace {

struct search {
    const char* symbol;
    std::string found;
};

int find_symbol(dl_phdr_info* info, size_t, void* data) {
    auto& wanted = *static_cast<search*>(data);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;  // the program itself
    void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return 0;
    const bool has_symbol = dlsym(handle, wanted.symbol) != nullptr;
    dlclose(handle);
    if (!has_symbol) return 0;
    wanted.found = info->dlpi_name;
    return 1;
}

}  // namespace

std::string loaded_gpu_runtime_path() {
    for (const char* symbol : {"cudaMemcpy", "hipMemcpy"}) {
        search wanted{symbol, {}};
        dl_iterate_phdr(find_symbol, &wanted);
        if (!wanted.found.empty()) return wanted.found;
    }
    return {};
}

}  // namespace zelkio
