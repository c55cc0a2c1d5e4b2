// Touching a file mapping whose file may shrink meanwhile. A mapped page that lies past the
// file's new end raises SIGBUS when touched, which would kill the process; inside these calls it
// fails the call instead. Outside them (a caller's own reads of mapped tensors) it still does.
#pragma once

#include <cstddef>
#include <type_traits>

namespace zelkio {

// Runs work(context), which reads pages of read-only or private file mappings.
// @return false when a page it touched no longer exists in the file (the file was cut short
//         after it was mapped); work then stopped where it was, without unwinding its frames, so
//         it must own nothing that needs destroying and leave no lock held. Exceptions pass.
// The first call installs a process-wide SIGBUS handler that turns such faults inside these
// calls into the false result and hands every other SIGBUS to the handler that was there before.
[[nodiscard]] bool touch_mapping(void (*work)(void* context), void* context);

// touch_mapping over a callable (a lambda with the same restrictions).
template <class Work>
[[nodiscard]] bool touch_mapping(Work&& work) {
    return touch_mapping([](void* context) { (*static_cast<std::remove_reference_t<Work>*>(context))(); }, &work);
}

// Copies `length` bytes from `source`, inside a file mapping, to `destination`.
// @return false when a page of the source no longer exists in the file; `destination` then
//         holds an unspecified prefix of the bytes.
[[nodiscard]] bool copy_from_mapping(void* destination, const void* source, std::size_t length);

// Reads the pages of a file mapping holding [start, start + length) from storage, in the large
// requests of the system's read-ahead, and maps them, so that touching them later neither waits
// nor faults. Blocks until they are read. A hint: pages past the file's end (cut short) are left
// for a touch to meet, and a system without the call does nothing.
void populate_mapping(const void* start, std::size_t length);

// Asks that pages of a file mapping holding [start, start + length) that are read from storage
// from now on come in 2 MiB pieces (transparent huge pages where the system has them), mapped a
// piece a fault. A hint: nothing changes for pages cached already, and elsewhere it does nothing.
void read_in_huge_pages(const void* start, std::size_t length);

}  // namespace zelkio
