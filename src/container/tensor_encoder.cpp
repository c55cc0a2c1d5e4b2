/*
 * Rewrites a list of tensor payloads into one new file. Each tensor's logical bytes are read from
 * its source file, zstd-compressed when the options allow and the frame is small enough, and
 * appended back to back with no padding. Each tensor_write_entry is updated in place to point at
 * its stored bytes in the new file. The options constructor rejects a bad codec or min_ratio
 * before any file is opened.
 */
#include "container/tensor_encoder.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#include "common/errors.hpp"
#include "common/output_file.hpp"
#include "common/text.hpp"
#include "payload/codecs.hpp"
#include "payload/read_exact.hpp"
#include "payload/source_files.hpp"

namespace zelkio {
namespace {

// The codec argument's value that asks for the default codec, which is zstd.
constexpr std::uint32_t default_codec = 0xFFFFFFFFu;

// NONE, ZSTD and the default marker are accepted; any other value throws, and only NONE turns
// compression off.
bool tries_zstd(std::uint32_t codec) {
    if (codec != codecs::NONE && codec != codecs::ZSTD && codec != default_codec) {
        throw usage_error("ZELK compression codec is unknown");
    }
    return codec != codecs::NONE;
}

double checked_min_ratio(double min_ratio) {
    // Written so that NaN, for which every comparison is false, fails too.
    if (!(min_ratio > 0.0 && min_ratio <= 1.0)) throw usage_error("ZELK compression min_ratio must be in (0, 1]");
    return min_ratio;
}

}  // namespace

tensor_encoder_options::tensor_encoder_options(std::uint32_t codec, std::int32_t level, double min_ratio)
    : try_zstd(tries_zstd(codec)), level(level), min_ratio(checked_min_ratio(min_ratio)) {}

void encode_file_tensors(const std::string& path, std::vector<tensor_write_entry>& tensors,
                         const tensor_encoder_options& options) {
    replacement_file output(path);
    if (!output.valid()) throw io_error(concat(path, ": failed to open encoded ZELK payload file"), errno);
    // The sources are closed before the output is put in place, which takes a descriptor of its own.
    auto sources = std::make_unique<tensor_source_files>();
    std::uint64_t offset = 0;
    for (tensor_write_entry& tensor : tensors) {
        payload_buffer stored = read_payload_bytes(sources->file(tensor.src_filename), tensor.src_offset,
                                                   tensor.payload.logical_nbytes, tensor.src_filename);
        bool compressed = false;
        if (options.try_zstd && tensor.payload.logical_nbytes > 0) {
            payload_buffer frame = zstd_compress_payload(stored.span(), options.level);
            // When compression does not pay off, the frame is dropped and the raw bytes just read
            // are written unchanged.
            compressed = compression_pays_off(frame.size(), tensor.payload.logical_nbytes, options.min_ratio);
            if (compressed) stored = std::move(frame);
        }
        write_all(output.fd(), stored.data(), stored.size(), path);

        // Offsets count from the start of this file, since nothing precedes the first payload;
        // stored sizes of 100 then 40 put the payloads at 0 and 100.
        tensor.payload.payload_offset = offset;
        tensor.payload.stored_nbytes = stored.size();
        tensor.payload.flags = compressed ? payload_flags::COMPRESSED : 0;
        tensor.payload.codec = compressed ? codecs::ZSTD : codecs::NONE;
        // Nothing is shuffled or hashed here, so any shuffle or checksum from the source entry is
        // cleared.
        tensor.payload.shuffle_elem_size = 0;
        tensor.payload.checksum_type = checksum_types::NO_CHECKSUM;
        tensor.payload.checksum = {};
        // The entry now names the encoded file, so later reads find the stored bytes here, not in
        // the original source.
        tensor.src_filename = path;
        tensor.src_offset = offset;
        offset += stored.size();
    }
    sources.reset();
    output.commit();
}

}  // namespace zelkio
