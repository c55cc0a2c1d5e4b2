// Finds a CUDA or HIP runtime at run time and fills gpu_runtime_functions from it; without a
// usable runtime the table gets host versions, so host-only use keeps working.
#pragma once

#include <string>

namespace zelkio {

// Loads `cudart_lib_name` (CUDA, or HIP when the name contains "hip"); an empty name tries
// "libcudart.so", then "libamdhip64.so". Never throws: every failure ends in the host fallback.
// Loader lines go to standard error while ZELKIO_ENABLE_INIT_LOG is set (any value).
void load_library_functions(const std::string& cudart_lib_name);

// A runtime has been taken (never reverts) and it is not HIP / it is HIP.
bool is_cuda_found();
bool is_hip_found();
// The runtime taken last is HIP (false before any runtime was taken).
bool runtime_is_hip();
// The storage-driver library is never loaded: always false and 0.
bool is_cufile_found();
int cufile_version();

}  // namespace zelkio
