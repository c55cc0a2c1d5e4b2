// Copying out of a file mapping whose file may shrink meanwhile. Touching a mapped page that
// lies past the file's new end raises SIGBUS, which would kill the process; here it fails the
// copy instead.
#pragma once

#include <cstddef>

namespace zelkio {

// Copies `length` bytes from `source`, inside a read-only file mapping, to `destination`.
// @return false when a page of the source no longer exists in the file (the file was cut short
//         after it was mapped); `destination` then holds an unspecified prefix of the bytes.
// The first call installs a process-wide SIGBUS handler that turns such faults inside this copy
// into the false result and hands every other SIGBUS to the handler that was there before.
[[nodiscard]] bool copy_from_mapping(void* destination, const void* source, std::size_t length);

}  // namespace zelkio
