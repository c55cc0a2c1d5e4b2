// Finding a GPU runtime some other part of the process has loaded already (a framework such as
// torch), so the runtime table is filled from the same library instead of another copy.
#pragma once

#include <string>

namespace zelkio {

// @return the path of a loaded library that resolves the CUDA runtime's "cudaMemcpy" (else the
// HIP runtime's "hipMemcpy"), or "" when none is loaded. Loads nothing.
std::string loaded_gpu_runtime_path();

}  // namespace zelkio
