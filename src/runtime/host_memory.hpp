// Host allocations aligned to the page size: cpu_malloc, the host table's pinned-memory stand-in
// and the readers' staging buffers all hand out such blocks.
#pragma once

#include <cstddef>

namespace zelkio {

inline constexpr std::size_t host_alignment = 4096;

// @return a block of `size` bytes aligned to host_alignment, or nullptr when allocation fails.
void* allocate_host_aligned(std::size_t size) noexcept;
// Releases a block from allocate_host_aligned; nullptr is ignored.
void free_host_aligned(void* block) noexcept;

}  // namespace zelkio
