#include "container/footer_overlay_appender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "container/footer_overlay.hpp"

namespace zelkio {

void require_footer_overlay_generation(std::uint64_t generation) {
    if (generation == 0) throw usage_error("ZELK footer overlay generation must be non-zero");
}

prepared_footer_overlay prepare_footer_overlay(const metadata_dict& overlay, std::uint64_t generation) {
    as_usage_errors([&] { require_no_structural_keys(overlay); });
    prepared_footer_overlay prepared;
    prepared.generation = generation;
    prepared.block = encode_footer_overlay_block(overlay);
    prepared.checksum =
        sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(prepared.block.data()), prepared.block.size()));
    return prepared;
}

footer_overlay_target open_footer_overlay_target(const std::string& path) {
    footer_overlay_target target;
    refuse_nul(path);
    target.fd = unique_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!target.fd.valid()) throw io_error(concat(path, ": failed to open ZELK file for footer overlay"), errno);
    if (!lock_file(target.fd.get(), true)) {
        throw io_error(concat(path, ": failed to lock ZELK file for footer overlay: ", std::strerror(errno)), errno);
    }
    const off_t end = ::lseek(target.fd.get(), 0, SEEK_END);
    if (end < 0) throw io_error(concat(path, ": failed to seek ZELK file"), errno);
    target.size = static_cast<std::uint64_t>(end);
    return target;
}

void append_footer_overlay(int fd, std::uint64_t end, const prepared_footer_overlay& overlay, std::uint64_t base_size,
                           const std::string& path) {
    // Block and trailer go out in one write, so a reader or a crash meets a torn end only when
    // the write itself is cut short.
    const std::string appended = overlay.block + encode_footer_trailer(overlay.generation, end, overlay.block.size(),
                                                                       base_size, overlay.checksum);
    if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) {
        throw io_error(concat(path, ": failed to seek before footer write"), errno);
    }
    try {
        write_all(fd, appended.data(), appended.size(), path);
        sync_file(fd, path);
    } catch (...) {
        // A torn append could leave the block's own magic 68 bytes before the end, where it
        // reads as a broken trailer; the file goes back to what it was instead.
        (void)::ftruncate(fd, static_cast<off_t>(end));
        throw;
    }
}

}  // namespace zelkio
