// Little-endian integer loads and stores for on-disk formats (unaligned, any host order).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace zelkio {

template <class T>
[[nodiscard]] constexpr T byte_reversed(T value) {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (sizeof(T) == 1) return value;
    if constexpr (sizeof(T) == 2) return __builtin_bswap16(value);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(value);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(value);
}

template <class T>
[[nodiscard]] inline T load_le(const void* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = byte_reversed(value);
    return value;
}

template <class T>
inline void store_le(void* bytes, T value) {
    if constexpr (std::endian::native == std::endian::big) value = byte_reversed(value);
    std::memcpy(bytes, &value, sizeof value);
}

// Appends `value` to a growing byte image.
template <class T>
inline void append_le(std::string& out, T value) {
    char bytes[sizeof value];
    store_le(bytes, value);
    out.append(bytes, sizeof value);
}

}  // namespace zelkio
