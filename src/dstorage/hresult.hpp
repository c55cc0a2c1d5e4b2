// HRESULT-style status codes as the stream reader reports them through last_hresult.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zelkio::dstorage {

// Failure codes are negative; the platform's own codes pass through unchanged.
inline constexpr std::int32_t hresult_from_bits(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }
inline constexpr std::int32_t e_handle = hresult_from_bits(0x80070006);      // no open file
inline constexpr std::int32_t e_invalidarg = hresult_from_bits(0x80070057);  // a range that wraps around

// The POSIX backend reports an errno in the facility of Win32 error codes: 0x80070000 | errno.
inline constexpr std::int32_t hresult_from_errno(int error) {
    return hresult_from_bits(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

// @return "0x" and eight upper-case hexadecimal digits, leading zeros kept.
inline std::string hresult_text(std::int32_t hr) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace zelkio::dstorage
