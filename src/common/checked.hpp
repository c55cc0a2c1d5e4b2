// Overflow-checked arithmetic for sizes and offsets that come from files or callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace zelkio {

// Each returns false (leaving `out` unspecified) when the exact result does not fit in T.
template <class T>
[[nodiscard]] constexpr bool checked_add(T a, T b, T& out) {
    return !__builtin_add_overflow(a, b, &out);
}

template <class T>
[[nodiscard]] constexpr bool checked_mul(T a, T b, T& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Narrowing that refuses values the target type cannot represent.
template <class To, class From>
[[nodiscard]] constexpr bool checked_cast(From value, To& out) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if (!std::in_range<To>(value)) return false;
    out = static_cast<To>(value);
    return true;
}

}  // namespace zelkio
