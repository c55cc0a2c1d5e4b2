#include "payload/read_exact.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "common/checked.hpp"
#include "common/text.hpp"

namespace zelkio {
namespace {

[[noreturn]] void payload_read_failed(std::string_view path, const read_result& result) {
    throw_read_failure(concat(path, ": failed to read ZELK tensor payload"), result);
}

}  // namespace

void read_payload_exact(const random_access_file& file, std::uint64_t offset, std::uint8_t* buffer,
                        std::uint64_t length, std::string_view path) {
    const read_result result = file.read_at(offset, buffer, length);
    if (result.bytes != length) payload_read_failed(path, result);
}

payload_buffer read_payload_bytes(const random_access_file& file, std::uint64_t offset, std::uint64_t length,
                                  std::string_view path) {
    if (length == 0) return {};
    const std::optional<std::uint64_t> size = file.regular_size();
    std::uint64_t end = 0;
    if (size && (!checked_add(offset, length, end) || end > *size)) payload_read_failed(path, {});
    std::size_t buffer_size = 0;
    if (!checked_cast(length, buffer_size)) throw std::bad_alloc();
    payload_buffer buffer(buffer_size);
    read_payload_exact(file, offset, buffer.data(), length, path);
    return buffer;
}

}  // namespace zelkio
