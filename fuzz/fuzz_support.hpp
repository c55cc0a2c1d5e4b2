// Shared by the parser fuzz targets: an outcome string to compare two parses, and the input
// bytes as an anonymous file for the descriptor path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

namespace zelkio::fuzz {

// "ok:" + describe(result), or "error:<type>:<message>" for whatever parse() throws.
template <class Parse, class Describe>
std::string outcome(Parse&& parse, Describe&& describe) {
    try {
        return "ok:" + describe(parse());
    } catch (const std::exception& error) {
        return std::string("error:") + typeid(error).name() + ':' + error.what();
    }
}

// @return a descriptor of an anonymous file holding the `size` bytes, or -1.
inline int memory_file(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("fuzz", 0);
    if (fd < 0) return -1;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace zelkio::fuzz
