// The end of a ZELK file's amendments over arbitrary bytes: the input follows the smallest
// container, and the file is read as its readers read it (the walk through its amendments, the
// parse of the last whole one, the amendment in effect). Every input must end in a result or
// one of the core's errors, never in a crash, a hang or an unbounded allocation.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>

#include "common/file_io.hpp"
#include "container/zelk_file.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string file = zelkio::fuzz::smallest_container();
    const std::uint64_t base_size = file.size();
    file.append(reinterpret_cast<const char*>(data), size);
    const int fd = zelkio::fuzz::memory_file(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    if (fd < 0) return 0;
    try {
        const auto input = zelkio::random_access_file::borrow(fd);
        (void)zelkio::find_amendment_tail(input, "fuzz", base_size, file.size());
        const zelkio::zelk_file opened = zelkio::zelk_file::read(zelkio::random_access_file::borrow(fd), "fuzz");
        (void)opened.amendment();
        (void)opened.saved_metadata();
    } catch (const std::exception&) {}
    ::close(fd);
    return 0;
}
