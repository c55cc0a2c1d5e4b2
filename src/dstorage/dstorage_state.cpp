#include "dstorage/dstorage_state.hpp"

namespace zelkio::dstorage {

std::string dstorage_state::init(const setup_options& options) {
    if (initialized()) return "ok";
    const std::lock_guard<std::mutex> lock(setup_mutex_);
    if (initialized()) return "ok";
    std::string failure = platform_.setup(options);
    if (!failure.empty()) return failure;
    initialized_.store(true, std::memory_order_release);
    return "ok";
}

dstorage_state& global_dstorage_state() {
    // Never torn down: readers and handles may outlive any other static object.
    static auto* state = new dstorage_state(native_dstorage_platform());
    return *state;
}

}  // namespace zelkio::dstorage
