// Message building: errors are the concatenation of their parts (a path, a literal, a name).
#pragma once

#include <string>
#include <string_view>

namespace zelkio {

// @return the parts joined with no separator.
template <class... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    out.reserve((std::string_view(parts).size() + ... + 0));
    (out.append(std::string_view(parts)), ...);
    return out;
}

}  // namespace zelkio
