// Shared by the parser fuzz targets: an outcome string to compare two parses, the input bytes
// as an anonymous file for the descriptor path, and the smallest container to append them to.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

#include "common/little_endian.hpp"
#include "container/layout.hpp"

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

// @return the smallest ZELK container: a header of no tensors and no metadata, padded to the
// default alignment.
inline std::string smallest_container() {
    std::string file;
    append_le(file, zelk_magic);
    append_le(file, zelk_version);
    file.resize(default_alignment);
    return file;
}

}  // namespace zelkio::fuzz
