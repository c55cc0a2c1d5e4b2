// Thin synchronous helpers over the runtime tables: probes, storage-driver open/close, NUMA
// pinning, raw allocations and copies by integer address. None throws for a runtime failure:
// results are codes, 0-addresses or empty texts, with an error line on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace zelkio {

// @return 4096, the alignment of every host block this module allocates.
std::int32_t get_alignment_size();
// @return 1 supported, 0 not supported, -1 when the probe failed.
std::int32_t is_gds_supported(std::int32_t device);
// @return 0, or -1 when the storage driver reports an error.
std::int32_t init_gds();
std::int32_t close_gds();
// @return the device's PCI bus id, or "" on failure.
std::string get_device_pci_bus(std::int32_t device);
// @return 0 (a negative node does nothing), or -1 when pinning fails.
std::int32_t set_numa_node(std::int32_t numa_node);
// @return the address of a new 4096-aligned host block, or 0.
std::uint64_t cpu_malloc(std::uint64_t size);
void cpu_free(std::uint64_t address);
// @return a device address from the GPU table, or 0.
std::uint64_t gpu_malloc(std::uint64_t size);
void gpu_free(std::uint64_t address);
// @return the runtime's result for an asynchronous host-to-device copy on the default stream,
// or -1 when the runtime has no such entry.
std::int32_t memcpy_h2d_async(std::uint64_t dst, std::uint64_t src, std::uint64_t count);

}  // namespace zelkio
