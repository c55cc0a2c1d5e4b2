#include "container/footer_overlay_appender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <stdexcept>

#include "common/text.hpp"
#include "container/footer_overlay.hpp"

namespace zelkio {

void require_footer_overlay_generation(std::uint64_t generation) {
    if (generation == 0) throw std::runtime_error("ZELK footer overlay generation must be non-zero");
}

prepared_footer_overlay prepare_footer_overlay(const metadata_dict& overlay, std::uint64_t generation) {
    require_no_structural_keys(overlay);
    prepared_footer_overlay prepared;
    prepared.generation = generation;
    prepared.block = encode_footer_overlay_block(overlay);
    prepared.checksum =
        sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(prepared.block.data()), prepared.block.size()));
    return prepared;
}

footer_overlay_target open_footer_overlay_target(const std::string& path) {
    footer_overlay_target target;
    target.fd = unique_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!target.fd.valid()) throw std::runtime_error(concat(path, ": failed to open ZELK file for footer overlay"));
    const off_t end = ::lseek(target.fd.get(), 0, SEEK_END);
    if (end < 0) throw std::runtime_error(concat(path, ": failed to seek ZELK file"));
    target.size = static_cast<std::uint64_t>(end);
    return target;
}

void append_footer_overlay(footer_overlay_target& target, const prepared_footer_overlay& overlay,
                           std::uint64_t base_size, const std::string& path) {
    const std::string trailer =
        encode_footer_trailer(overlay.generation, target.size, overlay.block.size(), base_size, overlay.checksum);
    const int fd = target.fd.get();
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw std::runtime_error(concat(path, ": failed to seek before footer write"));
    try {
        write_all(fd, overlay.block.data(), overlay.block.size(), path);
        write_all(fd, trailer.data(), trailer.size(), path);
    } catch (...) {
        // A torn append could leave the block's own magic 68 bytes before the end, where it
        // reads as a broken trailer; the file goes back to what it was instead.
        (void)::ftruncate(fd, end);
        throw;
    }
}

}  // namespace zelkio
