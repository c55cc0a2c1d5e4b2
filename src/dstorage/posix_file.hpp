// The POSIX file calls of the streaming platform, kept in one place.
#pragma once

#include <cstdint>
#include <string>

#include "common/output_file.hpp"
#include "dstorage/platform.hpp"

namespace zelkio::dstorage {

class posix_file final : public stream_file {
public:
    // Opens `path` read-only; check valid().
    explicit posix_file(const std::string& path);
    bool valid() const { return fd_.valid(); }
    // Reads exactly `size` bytes at `offset` into `buffer`, retrying interrupted and short reads.
    // @return 0, the errno of a failed read, or ENODATA when the file ends first.
    int read_exact_at(std::uint64_t offset, void* buffer, std::uint32_t size) const;

private:
    unique_fd fd_;
};

}  // namespace zelkio::dstorage
