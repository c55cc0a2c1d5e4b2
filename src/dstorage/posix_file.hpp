// The streaming platform's files on POSIX, read through the file layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/file_io.hpp"
#include "dstorage/platform.hpp"

namespace zelkio::dstorage {

class posix_file final : public stream_file {
public:
    // Opens `path` read-only; check valid().
    explicit posix_file(const std::string& path);
    bool valid() const { return file_.has_value(); }
    // Reads exactly `size` bytes at `offset` into `buffer`, retrying interrupted and short reads.
    // @return 0, the errno of a failed read, or ENODATA when the file ends first.
    int read_exact_at(std::uint64_t offset, void* buffer, std::uint32_t size) const;

private:
    std::optional<random_access_file> file_;
};

}  // namespace zelkio::dstorage
