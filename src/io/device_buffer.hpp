// gds_device_buffer: a caller-owned memory region (base, length) plus the runtime table that
// moves data into it. It never allocates or frees the region; copies are cheap descriptors.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/runtime_table.hpp"

namespace zelkio {

class gds_device_buffer {
public:
    // No check of address or length: the region is the caller's.
    gds_device_buffer(std::uint64_t address, std::uint64_t length, bool use_gpu);

    std::uint64_t base_address() const { return base_; }
    std::uint64_t length() const { return length_; }
    const runtime_function_table& table() const { return *table_; }

    // Registers [offset, offset + length) with the storage driver. @return 0, or -1 with a line.
    std::int32_t cufile_register(std::uint64_t offset, std::uint64_t length) const;
    // @return 0, or -1 with a line.
    std::int32_t cufile_deregister(std::uint64_t offset) const;
    // Copies `length` bytes from src_off to dst_off inside this region by way of tmp's region,
    // so overlapping ranges are safe. Refuses any range that leaves this region or tmp.
    // @return 0, or -1 with a line on standard error (check failures) or output (copy failures).
    std::int32_t memmove(std::uint64_t dst_off, std::uint64_t src_off, const gds_device_buffer& tmp,
                         std::uint64_t length) const;
    // @return base + offset when [offset, offset + length) lies inside the region.
    // @throws std::out_of_range with out_of_bound_message otherwise.
    std::uint64_t checked_address(std::uint64_t offset, std::uint64_t length) const;
    // The out-of-bound text for a request of `length` bytes at `offset`.
    std::string out_of_bound_message(std::uint64_t offset, std::uint64_t length) const;

private:
    std::uint64_t base_;
    std::uint64_t length_;
    // The GPU table is filled in place by later loads, so a pointer keeps seeing the current entries.
    const runtime_function_table* table_;
};

}  // namespace zelkio
